import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// Shown below "Looking for devices…" once no device has been heard for a while although this
// device announces itself: what to check, with the commands for the two common firewalls.
ColumnLayout {
    id: hint
    objectName: "nobodyHeardHint"

    // How many devices are listed now.
    property int deviceCount: 0
    // Set once the quiet period has passed with none; a device heard clears it.
    property bool quietLongEnough: false
    readonly property bool shown: ServerStatus.serving && deviceCount === 0 && quietLongEnough

    signal addDeviceRequested()

    visible: shown
    spacing: 6

    onDeviceCountChanged: update()
    Component.onCompleted: update()
    Connections {
        target: ServerStatus
        function onChanged() { hint.update() }
    }

    // The quiet period starts again whenever the list empties, and while the server is up only.
    function update() {
        quietLongEnough = false
        if (ServerStatus.serving && deviceCount === 0)
            quiet.restart()
        else
            quiet.stop()
    }

    Timer {
        id: quiet
        interval: ServerStatus.nobodyHeardAfterMs
        onTriggered: hint.quietLongEnough = true
    }

    Label {
        objectName: "nobodyHeardText"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: "No device has been heard yet. Check that the other device runs Skiffline or a "
              + "compatible app, and is on the same network as this one (not a guest network, "
              + "not behind a VPN). A firewall on either device must let UDP and TCP port 53317 in:"
    }

    Label {
        objectName: "nobodyHeardCommands"
        Layout.fillWidth: true
        Layout.leftMargin: 12
        textFormat: Text.PlainText
        font.family: "monospace"
        font.pixelSize: 12
        wrapMode: Text.Wrap
        text: "firewalld:  sudo firewall-cmd --add-service=skiffline\n"
              + "ufw:        sudo ufw allow Skiffline"
    }

    Label {
        objectName: "nobodyHeardOtherNetwork"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        color: Material.secondaryTextColor
        text: "Without this package on the other device: "
              + "sudo firewall-cmd --add-port=53317/udp --add-port=53317/tcp, or "
              + "sudo ufw allow 53317. On another subnet or a VPN, add the device by its address."
    }

    Button {
        objectName: "nobodyHeardAddDeviceButton"
        text: "Add a Device…"
        flat: true
        highlighted: true
        font.capitalization: Font.MixedCase
        onClicked: hint.addDeviceRequested()
    }
}
