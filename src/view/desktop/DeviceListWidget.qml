import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Skiffline

// This device's alias, "Refresh", and the nearby devices. Everything a peer sent us
// (alias, address) is shown as plain text: a peer must not be able to inject markup.
Item {
    id: root
    objectName: "deviceListWidget"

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
            Layout.fillWidth: true
            Layout.leftMargin: 16
            // The button pads its label; this lines "Refresh" up with the links below.
            Layout.rightMargin: 8
            Layout.topMargin: 8
            Layout.bottomMargin: 8

            Label {
                objectName: "aliasText"
                Layout.fillWidth: true
                text: devices.alias
                textFormat: Text.PlainText
                font.bold: true
                font.pixelSize: 16
                elide: Text.ElideRight
            }

            Button {
                objectName: "refreshButton"
                text: "Refresh"
                // A text button: the label exactly as written, in the accent colour.
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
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

        OfferCards {
            Layout.fillWidth: true
            Layout.preferredHeight: implicitHeight
            Layout.margins: 8
            maximumHeight: root.height / 2
        }

        Item {
            Layout.fillWidth: true
            Layout.fillHeight: true

            BusyIndicator {
                id: spinner
                objectName: "busyIndicator"
                anchors.centerIn: parent
                visible: devices.count === 0
                running: visible

                // The style's own indicator is redrawn at every frame the screen shows, 60
                // times a second or more, for as long as no device is listed: a few per cent
                // of a core on the window's thread, and as many wake-ups, also while files
                // come in. This one turns an arc drawn once, twelve steps a second, so the
                // window draws twelve frames a second while it waits.
                contentItem: Item {
                    implicitWidth: 48
                    implicitHeight: 48

                    Canvas {
                        id: arc
                        objectName: "spinnerArc"
                        anchors.fill: parent
                        anchors.margins: 6
                        property int step: 0
                        readonly property int steps: 12
                        rotation: step * 360 / steps
                        antialiasing: true
                        onPaint: {
                            const context = getContext("2d");
                            const width = 4;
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

            ListView {
                id: list
                objectName: "deviceList"
                anchors.fill: parent
                visible: devices.count > 0
                clip: true
                model: devices
                boundsBehavior: Flickable.StopAtBounds
                ScrollBar.vertical: ScrollBar {}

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

        // Below the devices, sharing the height with them once there is anything to show.
        TransfersPanel {
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: Transfers.count > 0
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

    SendTextDialog {
        id: sendTextDialog
        onSendRequested: function (row, text) { devices.sendText(row, text) }
    }

    // One nearby device: alias over address, a devices icon at the right, and the
    // "Send Files" and "Visit Device" links below. Only the links react to the pointer; files
    // and folders dropped anywhere on the entry are sent to the device.
    component DeviceEntry: Item {
        id: entry
        objectName: "deviceEntry"

        required property int index
        required property string alias
        required property string ip
        readonly property int entryIndex: index

        signal visitRequested()
        signal sendRequested()
        signal sendTextRequested()
        signal filesDropped(var urls)

        implicitHeight: entryColumn.implicitHeight + 16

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
            anchors.fill: parent
            visible: dropArea.containsDrag
            color: Material.accentColor
            opacity: 0.12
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
                        text: entry.ip
                        textFormat: Text.PlainText
                        font.pixelSize: 14
                        color: Material.secondaryTextColor
                        elide: Text.ElideRight
                    }
                }

                Image {
                    objectName: "deviceIcon"
                    source: "icons/devices.png"
                    sourceSize.width: 24
                    sourceSize.height: 24
                    Layout.preferredWidth: 24
                    Layout.preferredHeight: 24
                    smooth: true
                }
            }

            RowLayout {
                Layout.alignment: Qt.AlignRight
                spacing: 16

                Label {
                    objectName: "sendFilesLink"
                    text: "Send Files"
                    textFormat: Text.PlainText
                    font.underline: true
                    color: Material.accentColor

                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler {
                        onTapped: entry.sendRequested()
                    }
                }

                Label {
                    objectName: "sendTextLink"
                    text: "Send Text"
                    textFormat: Text.PlainText
                    font.underline: true
                    color: Material.accentColor

                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler {
                        onTapped: entry.sendTextRequested()
                    }
                }

                Label {
                    objectName: "visitDeviceLink"
                    text: "Visit Device"
                    textFormat: Text.PlainText
                    font.underline: true
                    color: Material.accentColor

                    HoverHandler {
                        cursorShape: Qt.PointingHandCursor
                    }
                    TapHandler {
                        onTapped: entry.visitRequested()
                    }
                }
            }
        }
    }
}
