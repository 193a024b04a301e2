import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Skiffline

// The home page: this device's alias, "Share Files", "Refresh" and whether to ask before
// receiving; what is shared, the offers waiting for an answer, the nearby devices (with sending
// to each) and the transfers.
// Everything a peer sent us (alias, address) is shown as plain text: a peer must not be able to
// inject markup.
Item {
    id: root
    objectName: "homePage"

    readonly property int maximumColumnWidth: 800
    // The nearby devices, which the application hands the screen.
    readonly property var devices: Devices

    ColumnLayout {
        id: column
        objectName: "deviceListColumn"
        width: Math.min(root.maximumColumnWidth, root.width)
        anchors.top: parent.top
        anchors.bottom: parent.bottom
        anchors.horizontalCenter: parent.horizontalCenter
        spacing: 0

        HomeHeader {
            id: header
            devices: root.devices
            onAddDeviceRequested: addDeviceDialog.open()
            onSettingsRequested: settingsDialog.open()
            Layout.fillWidth: true
            Layout.leftMargin: 16
            // The button pads its label; this lines "Refresh" up with the links below.
            Layout.rightMargin: 8
            Layout.topMargin: 8
            Layout.bottomMargin: 8
        }

        Switch {
            objectName: "askBeforeReceivingSwitch"
            Layout.leftMargin: 8
            text: "Ask before receiving"
            checked: Questions.askBeforeReceiving
            onToggled: Questions.askBeforeReceiving = checked
        }

        // After "Trust" on a card: the device trusted and the code to compare on its screen.
        Label {
            objectName: "trustNoticeText"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            visible: Questions.trustNotice.length > 0
            text: Questions.trustNotice
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            font.bold: true
        }

        ServerProblemCard {
            Layout.fillWidth: true
            Layout.margins: 8
        }

        ShareCard {
            Layout.fillWidth: true
            Layout.margins: 8
        }

        OfferCards {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            Layout.margins: 8
            maximumHeight: root.height / 2
        }

        // The devices take the height their entries need: one line while none is heard, and
        // at most half the column once transfers share it (more entries scroll).
        DeviceList {
            id: deviceArea
            devices: root.devices
            Layout.fillWidth: true
            Layout.fillHeight: !transfersPanel.visible && devices.count > 0
            Layout.preferredHeight: devices.count === 0
                                    ? searchingHeight + 16
                                    : Math.min(listHeight, column.height / 2)
            onSendFilesRequested: function (row) {
                sendDialog.deviceRow = row
                sendDialog.open()
            }
            onSendTextRequested: function (row, alias) {
                sendTextDialog.deviceRow = row
                sendTextDialog.deviceAlias = alias
                sendTextDialog.open()
            }
        }

        NobodyHeardHint {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            deviceCount: devices.count
            onAddDeviceRequested: addDeviceDialog.open()
        }

        Label {
            objectName: "dropHint"
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 4
            visible: devices.count > 0
            text: "Drop files or folders on a device to send them."
            font.pixelSize: 12
            color: Material.secondaryTextColor
            elide: Text.ElideRight
        }

        // With nothing listed below or above, the rest of the window stays empty.
        Item {
            Layout.fillHeight: true
            visible: !deviceArea.Layout.fillHeight && !transfersPanel.visible
        }

        // Below the devices, the rest of the height once there is anything to show; a long
        // list scrolls within it.
        TransfersPanel {
            id: transfersPanel
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: Transfers.count > 0
        }
    }

    // Files and folders dropped on the header row are shared, as "Share Files" shares them.
    // It lies over the row rather than in it, which lays out only what it shows.
    DropArea {
        id: headerDrop
        objectName: "headerDropArea"
        x: column.x + header.x
        y: column.y + header.y
        width: header.width
        height: header.height
        keys: ["text/uri-list"]
        onDropped: function (drop) {
            if (drop.hasUrls) {
                Share.share(drop.urls)
                drop.acceptProposedAction()
            }
        }

        Rectangle {
            objectName: "headerDropHighlight"
            anchors.fill: parent
            visible: headerDrop.containsDrag
            radius: 4
            color: Qt.rgba(Material.accentColor.r, Material.accentColor.g,
                           Material.accentColor.b, 0.12)
            border.color: Material.accentColor
            border.width: 2
        }
    }

    // Which files to send to the device whose "Send Files" was clicked.
    FileDialog {
        id: sendDialog
        objectName: "sendDialog"
        property int deviceRow: -1
        title: "Send Files"
        fileMode: FileDialog.OpenFiles
        onAccepted: devices.sendFiles(deviceRow, selectedFiles)
    }

    SettingsDialog {
        id: settingsDialog
        parent: Overlay.overlay
    }

    AddDeviceDialog {
        id: addDeviceDialog
    }

    SendTextDialog {
        id: sendTextDialog
        onSendRequested: function (row, text) { devices.sendText(row, text) }
    }
}
