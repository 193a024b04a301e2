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

        RowLayout {
            id: header
            Layout.fillWidth: true
            Layout.leftMargin: 16
            // The button pads its label; this lines "Refresh" up with the links below.
            Layout.rightMargin: 8
            Layout.topMargin: 8
            Layout.bottomMargin: 8

            Label {
                objectName: "aliasText"
                Layout.fillWidth: true
                text: Settings.alias
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 16
                elide: Text.ElideRight
                Accessible.name: "This device: " + Settings.alias
            }

            Button {
                objectName: "settingsButton"
                text: "Settings"
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                Accessible.description: "This device's name, asking before receiving, the folder"
                onClicked: settingsDialog.open()
            }

            Button {
                id: shareButton
                objectName: "shareFilesButton"
                text: "Share Files"
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                Accessible.name: text
                Accessible.description: "Offer files or a folder to browsers on this network"
                onClicked: shareMenu.popup(shareButton, 0, shareButton.height)

                Menu {
                    id: shareMenu
                    objectName: "shareMenu"

                    MenuItem {
                        text: "Files…"
                        Accessible.name: "Share Files…"
                        onTriggered: shareDialog.open()
                    }
                    MenuItem {
                        text: "Folder…"
                        Accessible.name: "Share Folder…"
                        onTriggered: shareFolderDialog.open()
                    }
                }
            }

            Button {
                objectName: "refreshButton"
                text: "Refresh"
                // A text button: the label exactly as written, in the accent colour.
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                Accessible.description: "Empty the list of nearby devices"
                onClicked: devices.refresh()
            }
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
        Item {
            id: deviceArea
            objectName: "deviceArea"
            Layout.fillWidth: true
            Layout.fillHeight: !transfersPanel.visible && devices.count > 0
            Layout.preferredHeight: devices.count === 0
                                    ? searching.implicitHeight + 16
                                    : Math.min(list.contentHeight, column.height / 2)

            RowLayout {
                id: searching
                objectName: "searchingRow"
                anchors.left: parent.left
                anchors.right: parent.right
                anchors.top: parent.top
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.topMargin: 8
                visible: devices.count === 0
                spacing: 12

                BusyIndicator {
                    id: spinner
                    objectName: "busyIndicator"
                    visible: searching.visible
                    running: visible
                    padding: 0
                    Accessible.name: searchingText.text

                    // The style's own indicator is redrawn at every frame the screen shows, 60
                    // times a second or more, for as long as no device is listed: a few per
                    // cent of a core on the window's thread, and as many wake-ups, also while
                    // files come in. This one turns an arc drawn once, twelve steps a second, so
                    // the window draws twelve frames a second while it waits.
                    contentItem: Item {
                        implicitWidth: 24
                        implicitHeight: 24

                        Canvas {
                            id: arc
                            objectName: "spinnerArc"
                            anchors.fill: parent
                            anchors.margins: 2
                            property int step: 0
                            readonly property int steps: 12
                            rotation: step * 360 / steps
                            antialiasing: true
                            onPaint: {
                                const context = getContext("2d");
                                const width = 3;
                                context.reset();
                                context.lineWidth = width;
                                context.lineCap = "round";
                                context.strokeStyle = spinner.Material.accentColor;
                                context.beginPath();
                                context.arc(this.width / 2, this.height / 2,
                                            (Math.min(this.width, this.height) - width) / 2,
                                            0, 1.5 * Math.PI);
                                context.stroke();
                            }

                            Timer {
                                interval: 1000 / arc.steps
                                repeat: true
                                running: spinner.running
                                onTriggered: arc.step = (arc.step + 1) % arc.steps
                            }
                        }
                    }
                }

                Label {
                    id: searchingText
                    objectName: "searchingText"
                    Layout.fillWidth: true
                    text: "Looking for devices on your network…"
                    color: Material.secondaryTextColor
                    elide: Text.ElideRight
                }
            }

            ListView {
                id: list
                objectName: "deviceList"
                anchors.fill: parent
                visible: devices.count > 0
                clip: true
                model: devices
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}
                // Tab goes into the entries' links, not to the list as a whole.
                activeFocusOnTab: false
                Accessible.role: Accessible.List
                Accessible.name: "Nearby devices"

                delegate: DeviceEntry {
                    width: ListView.view.width
                    onVisitRequested: devices.visitDevice(index)
                    onSendRequested: {
                        sendDialog.deviceRow = index
                        sendDialog.open()
                    }
                    onSendTextRequested: {
                        sendTextDialog.deviceRow = index
                        sendTextDialog.deviceAlias = alias
                        sendTextDialog.open()
                    }
                    onFilesDropped: function (urls) { devices.sendFiles(index, urls) }
                }
            }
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

    FileDialog {
        id: shareDialog
        objectName: "shareDialog"
        title: "Share Files"
        fileMode: FileDialog.OpenFiles
        onAccepted: Share.share(selectedFiles)
    }

    FolderDialog {
        id: shareFolderDialog
        objectName: "shareFolderDialog"
        title: "Share Folder"
        onAccepted: Share.share([selectedFolder])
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

    SendTextDialog {
        id: sendTextDialog
        onSendRequested: function (row, text) { devices.sendText(row, text) }
    }

    // One nearby device: alias over address, the icon of its kind at the right, and the
    // "Send Files" and "Visit Device" links below. Only the links react to the pointer; files
    // and folders dropped anywhere on the entry are sent to the device, which lights up while
    // they are dragged over it.
    component DeviceEntry: Item {
        id: entry
        objectName: "deviceEntry"

        required property int index
        required property string alias
        required property string ip
        required property string deviceType
        readonly property int entryIndex: index
        readonly property bool dropping: dropArea.containsDrag

        signal visitRequested()
        signal sendRequested()
        signal sendTextRequested()
        signal filesDropped(var urls)

        implicitHeight: entryColumn.implicitHeight + 16

        Accessible.role: Accessible.ListItem
        Accessible.name: entry.alias + ", " + entry.ip + ", " + entry.deviceType

        DropArea {
            id: dropArea
            objectName: "deviceDropArea"
            anchors.fill: parent
            keys: ["text/uri-list"]
            onDropped: function (drop) {
                if (drop.hasUrls) {
                    entry.filesDropped(drop.urls)
                    drop.acceptProposedAction()
                }
            }
        }

        Rectangle {
            objectName: "deviceDropHighlight"
            anchors.fill: parent
            anchors.margins: 2
            visible: entry.dropping
            radius: 4
            color: Qt.rgba(Material.accentColor.r, Material.accentColor.g,
                           Material.accentColor.b, 0.12)
            border.color: Material.accentColor
            border.width: 2
        }

        ColumnLayout {
            id: entryColumn
            anchors.left: parent.left
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            anchors.leftMargin: 16
            anchors.rightMargin: 16
            spacing: 4

            RowLayout {
                Layout.fillWidth: true
                spacing: 16

                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 2

                    Label {
                        objectName: "deviceAliasText"
                        Layout.fillWidth: true
                        text: entry.alias
                        textFormat: Text.PlainText
                        font.pixelSize: 16
                        elide: Text.ElideRight
                    }
                    Label {
                        objectName: "deviceIpText"
                        Layout.fillWidth: true
                        text: entry.dropping ? "Drop to send to this device" : entry.ip
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: entry.dropping ? Material.accentColor : Material.secondaryTextColor
                        elide: Text.ElideRight
                    }
                }

                Image {
                    objectName: "deviceIcon"
                    // One picture per kind the device says it is; a kind this program does not
                    // know (the type is a peer's word) gets the desktop's.
                    readonly property var known: ["mobile", "desktop", "web", "headless", "server"]
                    readonly property string kind:
                        known.indexOf(entry.deviceType) >= 0 ? entry.deviceType : "desktop"
                    source: "icons/device-" + kind + ".png"
                    sourceSize.width: 48
                    sourceSize.height: 48
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    smooth: true
                    mipmap: true
                    Accessible.role: Accessible.Graphic
                    Accessible.name: kind
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 16

                LinkText {
                    objectName: "sendFilesLink"
                    text: "Send Files"
                    accessibleName: "Send Files to " + entry.alias
                    onActivated: entry.sendRequested()
                }

                LinkText {
                    objectName: "sendTextLink"
                    text: "Send Text"
                    accessibleName: "Send Text to " + entry.alias
                    onActivated: entry.sendTextRequested()
                }

                LinkText {
                    objectName: "visitDeviceLink"
                    text: "Visit Device"
                    accessibleName: "Visit Device " + entry.alias
                    onActivated: entry.visitRequested()
                }
            }
        }
    }

    SettingsDialog {
        id: settingsDialog
        parent: Overlay.overlay
    }
}
