import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One offer that waits for the user: who wants to send what, from where, the first file names
// (or the whole message), and "Accept" and "Decline". Everything here but the buttons is the
// sender's text, shown as plain text.
Pane {
    id: card
    objectName: "offerCard"

    required property int index
    required property bool isOffer
    required property string summary
    required property string peerAddress
    required property string deviceModel
    required property string deviceType
    required property var fileCount
    required property var firstNames
    required property string message
    required property bool canTrust
    required property string notTheTrusted
    readonly property int entryIndex: index
    // Names beyond the first ones, counted.
    readonly property int moreFiles: Math.max(0, fileCount - firstNames.length)

    signal answered(bool accept)
    signal trusted()

    // A browser that asks to download is answered where sharing is shown.
    visible: isOffer
    height: isOffer ? implicitHeight : 0
    padding: 12
    Material.elevation: 2

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 4

        Label {
            objectName: "offerSummaryText"
            Layout.fillWidth: true
            text: card.summary
            textFormat: Text.PlainText
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "offerSenderText"
            Layout.fillWidth: true
            text: [card.peerAddress, card.deviceModel, card.deviceType]
                      .filter(function (part) { return part.length > 0 }).join("  ·  ")
            textFormat: Text.PlainText
            color: Material.secondaryTextColor
            elide: Text.ElideRight
        }
        Label {
            objectName: "offerNotTrustedText"
            Layout.fillWidth: true
            visible: card.notTheTrusted.length > 0
            text: "This is not the trusted device " + card.notTheTrusted
                  + ": it uses its name but cannot prove its key."
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
            font.bold: true
        }
        Label {
            objectName: "offerMessageText"
            Layout.fillWidth: true
            visible: card.message.length > 0
            text: card.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Label {
            objectName: "offerNamesText"
            Layout.fillWidth: true
            visible: card.message.length === 0
            text: card.firstNames.join("\n")
                  + (card.moreFiles > 0 ? "\nand " + card.moreFiles + " more" : "")
            textFormat: Text.PlainText
            elide: Text.ElideMiddle
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8

            Button {
                objectName: "offerDeclineButton"
                text: "Decline"
                flat: true
                font.capitalization: Font.MixedCase
                onClicked: card.answered(false)
            }
            Button {
                objectName: "offerTrustButton"
                // Not beside the words that it is not the trusted device: one name, one key.
                visible: card.canTrust && card.notTheTrusted.length === 0
                text: "Trust"
                flat: true
                font.capitalization: Font.MixedCase
                Accessible.description: "Accept, and receive from this device without asking from now on"
                onClicked: card.trusted()
            }
            Button {
                objectName: "offerAcceptButton"
                text: "Accept"
                // A text button in the accent colour, as "Refresh": a raised one's fill is an
                // effect layer some renderers leave out, which left white text on white.
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                onClicked: card.answered(true)
            }
        }
    }
}
