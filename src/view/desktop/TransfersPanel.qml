import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// What is being received or sent, and this run's ended transfers below, newest first. Every
// text a peer chose (alias, address, file names, its error texts) is plain text.
Item {
    id: panel
    objectName: "transfersPanel"

    // The transfers, which the application hands the screen.
    readonly property var transfers: Transfers
    // Rows of files a transfer shows at once; more scroll.
    readonly property int visibleFileRows: 5

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Label {
            Layout.leftMargin: 16
            Layout.topMargin: 8
            Layout.bottomMargin: 4
            text: "Transfers"
            font.bold: true
            font.pixelSize: 14
        }

        ListView {
            id: transferList
            objectName: "transferList"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: panel.transfers
            spacing: 8
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: false
            Accessible.role: Accessible.List
            Accessible.name: "Transfers"

            delegate: TransferCard {
                width: ListView.view.width
                onCancelRequested: panel.transfers.cancel(index)
                onCopyRequested: panel.transfers.copyText(index)
            }
        }
    }

    // One transfer: who, how far, how fast, its files.
    component TransferCard: ColumnLayout {
        id: card
        objectName: "transferEntry"

        required property int index
        required property bool incoming
        required property string peerAlias
        required property string peerAddress
        required property string stateText
        required property bool active
        required property bool cancellable
        required property string message
        required property string totalText
        required property string speedText
        required property string timeLeftText
        required property real progress
        required property var files
        required property string text
        readonly property int entryIndex: index
        // A text message shows what it says instead of its one file.
        readonly property bool isText: text.length > 0

        signal cancelRequested()
        signal copyRequested()

        spacing: 2

        Accessible.role: Accessible.ListItem
        Accessible.name: [card.incoming ? "From " + card.peerAlias : "To " + card.peerAlias,
                          card.peerAddress, card.stateText, card.totalText, card.speedText,
                          card.timeLeftText, card.message]
                             .filter(function (part) { return part.length > 0 }).join(", ")

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            // A flat button brings its own padding; without it the text keeps the margin.
            Layout.rightMargin: card.active && card.cancellable ? 8 : 16
            spacing: 8

            Label {
                objectName: "transferDirectionText"
                text: card.incoming ? "From" : "To"
                textFormat: Text.PlainText
                color: Material.secondaryTextColor
            }
            Label {
                objectName: "transferAliasText"
                Layout.fillWidth: true
                Layout.minimumWidth: 40
                text: card.peerAlias
                textFormat: Text.PlainText
                font.bold: true
                elide: Text.ElideRight
            }
            Label {
                objectName: "transferAddressText"
                text: card.peerAddress
                textFormat: Text.PlainText
                color: Material.secondaryTextColor
            }
            Label {
                objectName: "transferStateText"
                text: card.stateText
                textFormat: Text.PlainText
            }
            Button {
                objectName: "transferCancelButton"
                visible: card.active && card.cancellable
                text: "Cancel"
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                Accessible.name: (card.incoming ? "Cancel receiving from " : "Cancel sending to ")
                                 + card.peerAlias
                onClicked: card.cancelRequested()
            }
        }

        Label {
            objectName: "transferTotalsText"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            text: [card.totalText, card.speedText, card.timeLeftText]
                      .filter(function (part) { return part.length > 0 }).join("  ·  ")
            textFormat: Text.PlainText
            color: Material.secondaryTextColor
            elide: Text.ElideRight
        }

        Label {
            objectName: "transferMessageText"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: card.message.length > 0
            text: card.message
            textFormat: Text.PlainText
            // While it is under way, the message is the wait for the receiver's user.
            color: card.active ? Material.secondaryTextColor : Material.color(Material.Red)
            elide: Text.ElideRight
        }

        TextMessage {
            Layout.fillWidth: true
            visible: card.isText
            text: card.text
            onCopyRequested: card.copyRequested()
        }

        ListView {
            id: fileList
            objectName: "transferFileList"
            visible: !card.isText
            Layout.fillWidth: true
            Layout.preferredHeight: visible ? Math.min(count, panel.visibleFileRows) * fileRowHeight : 0
            readonly property int fileRowHeight: 56
            clip: true
            interactive: count > panel.visibleFileRows
            model: card.files
            boundsBehavior: Flickable.StopAtBounds
            ScrollBar.vertical: ScrollBar {}
            activeFocusOnTab: false
            Accessible.role: Accessible.List
            Accessible.name: "Files"

            delegate: FileRow {
                width: ListView.view.width
                height: fileList.fileRowHeight
                onOpenFolderRequested: card.files.openFolder(index)
            }
        }
    }

    // One file of a transfer: its name and size, a progress bar, its state, and once it is
    // saved a link to its folder.
    component FileRow: ColumnLayout {
        id: fileRow
        objectName: "transferFileEntry"

        required property int index
        required property string name
        required property string sizeText
        required property real progress
        required property string stateText
        required property string error
        required property bool canOpenFolder
        readonly property int entryIndex: index

        signal openFolderRequested()

        spacing: 2

        Accessible.role: Accessible.ListItem
        Accessible.name: [fileRow.name, fileRow.sizeText, fileRow.stateText,
                          Math.floor(fileRow.progress * 100) + " %", fileRow.error]
                             .filter(function (part) { return part.length > 0 }).join(", ")

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 16
            spacing: 8

            Label {
                objectName: "fileNameText"
                Layout.fillWidth: true
                text: fileRow.name
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
            }
            Label {
                objectName: "fileSizeText"
                text: fileRow.sizeText
                textFormat: Text.PlainText
                color: Material.secondaryTextColor
            }
            Label {
                objectName: "fileStateText"
                text: fileRow.stateText
                textFormat: Text.PlainText
            }
            LinkText {
                objectName: "openFolderLink"
                visible: fileRow.canOpenFolder
                text: "Open Folder"
                accessibleName: "Open Folder of " + fileRow.name
                onActivated: fileRow.openFolderRequested()
            }
        }

        ProgressBar {
            objectName: "fileProgressBar"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 16
            from: 0
            to: 1
            value: fileRow.progress
            Accessible.name: fileRow.name
        }

        Label {
            objectName: "fileErrorText"
            Layout.fillWidth: true
            Layout.leftMargin: 24
            Layout.rightMargin: 16
            visible: fileRow.error.length > 0
            text: fileRow.error
            textFormat: Text.PlainText
            color: Material.color(Material.Red)
            elide: Text.ElideRight
            maximumLineCount: 1
        }
    }
}
