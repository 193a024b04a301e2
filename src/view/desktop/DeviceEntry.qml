import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts

// One nearby device: alias over address, the icon of its kind at the right, and the
// "Send Files" and "Visit Device" links below. Only the links react to the pointer; files
// and folders dropped anywhere on the entry are sent to the device, which lights up while
// they are dragged over it.
Item {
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
