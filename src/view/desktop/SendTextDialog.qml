import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "Send Text": a message for one device, typed here and sent as a text message.
Dialog {
    id: dialog
    objectName: "sendTextDialog"

    // The device it goes to, as the device list knows it.
    property int deviceRow: -1
    property string deviceAlias: ""

    signal sendRequested(int deviceRow, string text)

    title: "Send Text"
    modal: true
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 32 : 480)

    // Emptied as it begins to open, not once its opening is over: what is typed meanwhile stays.
    onAboutToShow: messageField.text = ""
    onOpened: messageField.forceActiveFocus()

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Label {
            Layout.fillWidth: true
            text: "To " + dialog.deviceAlias
            textFormat: Text.PlainText
            elide: Text.ElideRight
        }
        ScrollView {
            Layout.fillWidth: true
            Layout.preferredHeight: 120

            TextArea {
                id: messageField
                objectName: "sendTextField"
                placeholderText: "Message"
                textFormat: TextEdit.PlainText
                wrapMode: TextEdit.Wrap
            }
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight

            Button {
                objectName: "sendTextCancelButton"
                text: "Cancel"
                flat: true
                font.capitalization: Font.MixedCase
                onClicked: dialog.close()
            }
            Button {
                objectName: "sendTextButton"
                text: "Send"
                flat: true
                highlighted: true
                enabled: messageField.text.length > 0
                font.capitalization: Font.MixedCase
                onClicked: {
                    dialog.sendRequested(dialog.deviceRow, messageField.text)
                    dialog.close()
                }
            }
        }
    }
}
