import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// "Add a Device…": a device on another subnet or behind a VPN, which no announcement reaches,
// named by its address. It is listed like a heard device once it answers; one that does not
// answer is said so here.
Dialog {
    id: dialog
    objectName: "addDeviceDialog"

    title: "Add a Device"
    modal: true
    anchors.centerIn: parent
    width: Math.min(480, parent ? parent.width - 32 : 480)

    // Drawn plainly: the style's raised card is lost where the window is drawn in software.
    background: Rectangle {
        color: dialog.Material.dialogColor
        radius: 4
        border.color: Qt.rgba(0, 0, 0, 0.12)
    }

    onAboutToShow: {
        AddDevice.reset()
        addressField.text = ""
    }
    onOpened: addressField.forceActiveFocus()

    Connections {
        target: AddDevice
        function onDeviceAdded() { dialog.close() }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 8

        Label {
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: "The address of a device on another network (a subnet, a VPN), which this "
                  + "device cannot hear. It must run Skiffline or a compatible app and let TCP "
                  + "port 53317 in."
        }
        TextField {
            id: addressField
            objectName: "addDeviceAddressField"
            Layout.fillWidth: true
            placeholderText: "192.168.2.20 or 10.8.0.5:53318"
            inputMethodHints: Qt.ImhPreferNumbers
            enabled: !AddDevice.busy
            onAccepted: if (text.length > 0) AddDevice.add(text)
        }
        Label {
            objectName: "addDeviceStatus"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            visible: text.length > 0
            text: AddDevice.busy ? "Reaching " + addressField.text + "…" : AddDevice.error
            color: AddDevice.busy ? Material.secondaryTextColor : Material.color(Material.Red)
        }
        RowLayout {
            Layout.alignment: Qt.AlignRight

            Button {
                objectName: "addDeviceCancelButton"
                text: "Cancel"
                flat: true
                font.capitalization: Font.MixedCase
                onClicked: dialog.close()
            }
            Button {
                objectName: "addDeviceButton"
                text: "Add"
                flat: true
                highlighted: true
                enabled: addressField.text.length > 0 && !AddDevice.busy
                font.capitalization: Font.MixedCase
                onClicked: AddDevice.add(addressField.text)
            }
        }
    }
}
