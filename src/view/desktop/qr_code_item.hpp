#pragma once

#include <memory>

#include <QQuickPaintedItem>
#include <QString>

namespace skiffline {

class QrCode;

// A QR code of `text` drawn in the window: whole pixels per module, so that every module is a
// crisp square a camera reads, with the light quiet zone round it; centred in the item. Nothing
// is drawn for an empty text or one too long for a code.
class QrCodeItem : public QQuickPaintedItem {
  Q_OBJECT
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // Modules along a side, without the quiet zone; 0 without a code.
  Q_PROPERTY(int modules READ modules NOTIFY textChanged)
  // Pixels per module at the item's size; 0 without a code.
  Q_PROPERTY(int moduleSize READ moduleSize NOTIFY textChanged)

 public:
  explicit QrCodeItem(QQuickItem* parent = nullptr);
  ~QrCodeItem() override;

  QString text() const { return _text; }
  void setText(const QString& text);
  int modules() const;
  int moduleSize() const;

  void paint(QPainter* painter) override;

 signals:
  void textChanged();

 private:
  QString _text;
  std::unique_ptr<QrCode> _code;
};

}  // namespace skiffline
