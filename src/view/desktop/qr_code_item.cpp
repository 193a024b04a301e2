#include "view/desktop/qr_code_item.hpp"

#include <algorithm>
#include <exception>

#include <QPainter>

#include "web_send/qr_code.hpp"

namespace skiffline {

QrCodeItem::QrCodeItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
  // Module edges fall on whole pixels; smoothing would only blur them.
  setAntialiasing(false);
  setOpaquePainting(false);
}

QrCodeItem::~QrCodeItem() = default;

void QrCodeItem::setText(const QString& text) {
  if (text == _text) return;
  _text = text;
  _code.reset();
  if (!text.isEmpty()) {
    try {
      _code = std::make_unique<QrCode>(text.toStdString());
    } catch (const std::exception&) {
      // Too long for a code: the links in text serve.
    }
  }
  emit textChanged();
  update();
}

int QrCodeItem::modules() const {
  return _code ? static_cast<int>(_code->size()) : 0;
}

int QrCodeItem::moduleSize() const {
  if (!_code) return 0;
  const int side = static_cast<int>(_code->size() + 2 * kQrQuietZone);
  return std::max(1, static_cast<int>(std::min(width(), height())) / side);
}

// Called on the render thread while the GUI thread waits: it reads, never changes, the item.
void QrCodeItem::paint(QPainter* painter) {
  if (!_code) return;
  const int side = static_cast<int>(_code->size() + 2 * kQrQuietZone);
  const int module = moduleSize();
  const int drawn = module * side;
  const int left = (static_cast<int>(width()) - drawn) / 2;
  const int top = (static_cast<int>(height()) - drawn) / 2;
  painter->fillRect(left, top, drawn, drawn, Qt::white);
  const int quiet = static_cast<int>(kQrQuietZone);
  for (std::size_t y = 0; y < _code->size(); ++y) {
    for (std::size_t x = 0; x < _code->size(); ++x) {
      if (!_code->dark(x, y)) continue;
      painter->fillRect(left + (quiet + static_cast<int>(x)) * module,
                        top + (quiet + static_cast<int>(y)) * module, module, module, Qt::black);
    }
  }
}

}  // namespace skiffline
