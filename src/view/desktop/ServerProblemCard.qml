import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Layouts
import Skiffline

// Shown when the server could not start: this device then neither receives nor looks for
// devices, and the card says why and what to do.
Frame {
    id: card
    objectName: "serverProblemCard"
    visible: ServerStatus.failed
    padding: 12

    background: Rectangle {
        radius: 4
        color: Qt.rgba(Material.color(Material.Red).r, Material.color(Material.Red).g,
                       Material.color(Material.Red).b, 0.08)
        border.color: Material.color(Material.Red)
    }

    Accessible.role: Accessible.AlertMessage
    Accessible.name: titleText.text + " " + causeText.text + " " + remedyText.text

    ColumnLayout {
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 6

        Label {
            id: titleText
            objectName: "serverProblemTitle"
            Layout.fillWidth: true
            text: "Skiffline cannot receive files, and does not look for devices"
            font.bold: true
            wrapMode: Text.Wrap
        }
        Label {
            id: causeText
            objectName: "serverProblemCause"
            Layout.fillWidth: true
            text: ServerStatus.cause
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
        }
        Label {
            id: remedyText
            objectName: "serverProblemRemedy"
            Layout.fillWidth: true
            text: ServerStatus.remedy
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.secondaryTextColor
        }
    }
}
