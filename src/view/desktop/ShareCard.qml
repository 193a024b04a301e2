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

    // Two waiting browsers at a time; more scroll.
    property int maximumRequestsHeight: 200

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

        // The code beside the rest, or above it where the window is narrow.
        GridLayout {
            id: grid
            anchors.left: parent.left
            anchors.right: parent.right
            columns: card.availableWidth >= 480 ? 2 : 1
            columnSpacing: 16
            rowSpacing: 8

            QrCodeImage {
                objectName: "shareQrCode"
                Layout.alignment: Qt.AlignTop
                // Four pixels a module for a short link, three above the rest where narrow.
                readonly property int side: grid.columns === 2 ? 148 : 111
                Layout.preferredWidth: side
                Layout.preferredHeight: side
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

                // However many browsers wait, the card keeps its "Stop Sharing" in sight.
                ListView {
                    objectName: "browserRequests"
                    Layout.fillWidth: true
                    Layout.preferredHeight: Math.min(contentHeight, root.maximumRequestsHeight)
                    clip: true
                    interactive: contentHeight > height
                    boundsBehavior: Flickable.StopAtBounds
                    model: Questions
                    ScrollBar.vertical: ScrollBar {}
                    delegate: BrowserRequest {
                        width: ListView.view.width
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

    // A browser that asks to download, from the questions waiting for the user.
    component BrowserRequest: ColumnLayout {
        id: request
        objectName: "browserRequest"

        required property int index
        required property bool isOffer
        required property string peerAddress
        required property string deviceInfo
        readonly property int entryIndex: index

        signal answered(bool accept)

        // Offers of files have cards of their own.
        visible: !isOffer
        height: visible ? implicitHeight : 0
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
        RowLayout {
            Layout.alignment: Qt.AlignRight
            spacing: 8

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
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                Accessible.name: "Accept " + request.peerAddress
                onClicked: request.answered(true)
            }
        }
    }
}
