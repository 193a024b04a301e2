import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// A text message in the transfers: all of it, selectable, and "Copy" to the clipboard. The
// text is the sender's, shown as plain text.
RowLayout {
    id: message
    objectName: "textMessage"

    property string text

    signal copyRequested()

    spacing: 8

    TextEdit {
        objectName: "textMessageText"
        Layout.fillWidth: true
        Layout.leftMargin: 24
        text: message.text
        textFormat: TextEdit.PlainText
        wrapMode: TextEdit.Wrap
        readOnly: true
        selectByMouse: true
        color: Material.foreground
    }
    Button {
        objectName: "textMessageCopyButton"
        Layout.rightMargin: 8
        Layout.alignment: Qt.AlignTop
        text: "Copy"
        flat: true
        highlighted: true
        font.capitalization: Font.MixedCase
        onClicked: message.copyRequested()
    }
}
