import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// The home screen: no title bar, its body the home page, the program's own settings at the
// foot.
Page {
    objectName: "homeWidget"

    HomePage {
        anchors.fill: parent
    }

    footer: RowLayout {
        objectName: "settingsRow"
        spacing: 8

        Switch {
            objectName: "startAtLoginSwitch"
            Layout.leftMargin: 8
            text: "Start at login"
            checked: LoginStart.enabled
            // The file decides: after a failed write the switch shows what is really there.
            onToggled: {
                LoginStart.enabled = checked
                checked = Qt.binding(function () { return LoginStart.enabled })
            }
            Accessible.name: text
        }

        Label {
            objectName: "startAtLoginError"
            Layout.fillWidth: true
            Layout.rightMargin: 16
            visible: LoginStart.error.length > 0
            text: LoginStart.error
            textFormat: Text.PlainText
            color: Material.color(Material.Red)
            elide: Text.ElideMiddle
        }
    }
}
