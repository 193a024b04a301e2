import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// The application shell: one window, no title text, the home screen as its whole content.
ApplicationWindow {
    id: shell
    objectName: "applicationShell"

    title: ""
    width: 800
    height: 600
    // Below this the alias, "Refresh", one device, one transfer card and the switch at the foot
    // no longer fit side by side and one above the other.
    minimumWidth: 360
    minimumHeight: 400
    visible: true

    // The theme follows the system setting, but the light and the dark theme are both the
    // default light one, so the screen looks the same in either mode.
    Material.theme: Material.Light
    Material.primary: Material.Blue
    Material.accent: Material.Blue

    HomeWidget {
        anchors.fill: parent
    }
}
