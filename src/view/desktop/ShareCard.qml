import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// What this device shares with browsers, while it does: the links and a QR code of the first,
// how many files, the browsers that wait for an answer (with "Accept" and "Decline") and the
// ones that may download, and "Stop Sharing". Above it, why the last attempt to share failed.
// Addresses and browser names are the browsers' own text, shown as plain text.
ColumnLayout {
    id: root
    objectName: "shareArea"

    spacing: 8
    visible: Share.sharing || Share.error.length > 0

    Label {
        objectName: "shareErrorText"
        Layout.fillWidth: true
        Layout.leftMargin: 8
        visible: Share.error.length > 0
        text: Share.error
        textFormat: Text.PlainText
        color: Material.color(Material.Red)
        wrapMode: Text.Wrap
    }

    Pane {
        id: card
        objectName: "shareCard"
        Layout.fillWidth: true
        visible: Share.sharing
        padding: 12
        Material.elevation: 2

        RowLayout {
            anchors.left: parent.left
            anchors.right: parent.right
            spacing: 16

            QrCodeImage {
                objectName: "shareQrCode"
                Layout.alignment: Qt.AlignTop
                Layout.preferredWidth: 148
                Layout.preferredHeight: 148
                text: Share.firstLink
                Accessible.role: Accessible.Graphic
                Accessible.name: "QR code of " + Share.firstLink
            }

            ColumnLayout {
                Layout.fillWidth: true
                Layout.alignment: Qt.AlignTop
                spacing: 4

                Label {
                    objectName: "shareTitleText"
                    Layout.fillWidth: true
                    text: "Sharing " + Share.fileCount + (Share.fileCount === 1 ? " file" : " files")
                          + " with browsers on this network"
                    font.bold: true
                    wrapMode: Text.Wrap
                }
                Label {
                    Layout.fillWidth: true
                    text: "Open in a browser:"
                    color: Material.secondaryTextColor
                }
                Repeater {
                    model: Share.links
                    delegate: Label {
                        objectName: "shareLinkText"
                        required property string modelData
                        Layout.fillWidth: true
                        text: modelData
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        elide: Text.ElideRight
                        Accessible.name: "Link: " + modelData
                    }
                }

                Repeater {
                    model: Questions
                    delegate: BrowserRequest {
                        Layout.fillWidth: true
                        onAnswered: function (accept) { Questions.answer(index, accept) }
                    }
                }

                Label {
                    objectName: "acceptedTitleText"
                    Layout.topMargin: 4
                    visible: Share.acceptedBrowsers.length > 0
                    text: "May download:"
                    color: Material.secondaryTextColor
                }
                Repeater {
                    model: Share.acceptedBrowsers
                    delegate: Label {
                        objectName: "acceptedBrowserText"
                        required property var modelData
                        Layout.fillWidth: true
                        text: modelData.ip + "  ·  " + modelData.deviceInfo
                        textFormat: Text.PlainText
                        elide: Text.ElideRight
                    }
                }
                Label {
                    objectName: "moreAcceptedText"
                    visible: Share.moreAccepted > 0
                    text: "and " + Share.moreAccepted + " more"
                    color: Material.secondaryTextColor
                }

                Button {
                    objectName: "stopSharingButton"
                    Layout.alignment: Qt.AlignRight
                    text: "Stop Sharing"
                    flat: true
                    highlighted: true
                    font.capitalization: Font.MixedCase
                    Accessible.name: text
                    Accessible.description: "Stop offering the files; waiting browsers are declined"
                    onClicked: Share.stopSharing()
                }
            }
        }
    }

    // A browser that asks to download, from the questions waiting for the user; the offers of
    // files among them have cards of their own.
    component BrowserRequest: RowLayout {
        id: request
        objectName: "browserRequest"

        required property int index
        required property bool isOffer
        required property string peerAddress
        required property string deviceInfo
        readonly property int entryIndex: index

        signal answered(bool accept)

        visible: !isOffer
        spacing: 8

        ColumnLayout {
            Layout.fillWidth: true
            spacing: 0

            Label {
                objectName: "browserAddressText"
                Layout.fillWidth: true
                text: request.peerAddress + " wants to download"
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "browserInfoText"
                Layout.fillWidth: true
                text: request.deviceInfo
                textFormat: Text.PlainText
                color: Material.secondaryTextColor
                elide: Text.ElideRight
            }
        }
        Button {
            objectName: "browserDeclineButton"
            text: "Decline"
            flat: true
            font.capitalization: Font.MixedCase
            Accessible.name: "Decline " + request.peerAddress
            onClicked: request.answered(false)
        }
        Button {
            objectName: "browserAcceptButton"
            text: "Accept"
            highlighted: true
            font.capitalization: Font.MixedCase
            Accessible.name: "Accept " + request.peerAddress
            onClicked: request.answered(true)
        }
    }
}
