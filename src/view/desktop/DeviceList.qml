import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// The nearby devices, each with sending to it; while none is heard, a line saying they are
// looked for.
Item {
    id: area
    objectName: "deviceArea"

    required property var devices
    // The height the entries need, and the line's.
    readonly property real listHeight: list.contentHeight
    readonly property real searchingHeight: searching.implicitHeight

    // "Send Files" and "Send Text" of the device in this row of `devices`.
    signal sendFilesRequested(int row)
    signal sendTextRequested(int row, string alias)

    RowLayout {
        id: searching
        objectName: "searchingRow"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 8
        visible: area.devices.count === 0
        spacing: 12

        SearchSpinner {
            id: spinner
            objectName: "busyIndicator"
            visible: searching.visible
            Accessible.name: searchingText.text
        }

        Label {
            id: searchingText
            objectName: "searchingText"
            Layout.fillWidth: true
            text: ServerStatus.failed ? "Not looking for devices while the server is off."
                                      : "Looking for devices on your network…"
            color: Material.secondaryTextColor
            elide: Text.ElideRight
        }
    }

    ListView {
        id: list
        objectName: "deviceList"
        anchors.fill: parent
        visible: area.devices.count > 0
        clip: true
        model: area.devices
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar {}
        // Tab goes into the entries' links, not to the list as a whole.
        activeFocusOnTab: false
        Accessible.role: Accessible.List
        Accessible.name: "Nearby devices"

        delegate: DeviceEntry {
            width: ListView.view.width
            onVisitRequested: area.devices.visitDevice(index)
            onSendRequested: area.sendFilesRequested(index)
            onSendTextRequested: area.sendTextRequested(index, alias)
            onFilesDropped: function (urls) { area.devices.sendFiles(index, urls) }
        }
    }
}
