import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Skiffline

// The settings that stay between runs: this device's name, whether to ask before receiving,
// the folder files go to, and starting at login. Each change takes effect at once and is kept.
Dialog {
    id: dialog
    objectName: "settingsDialog"

    title: "Settings"
    modal: true
    anchors.centerIn: parent
    width: Math.min(520, parent ? parent.width - 32 : 520)

    onAboutToShow: {
        nameField.text = Settings.name.length > 0 ? Settings.name : Settings.alias
        nameError.text = ""
        folderError.text = ""
    }

    // The dialog takes its height from the column (which is more than one child: the folder
    // dialog hangs in it too).
    contentHeight: column.implicitHeight
    // A plain card: the style's raised one is drawn by a shader that software rendering (remote
    // desktops, virtual machines) leaves out, which left the view transparent there.
    background: Rectangle {
        color: dialog.Material.dialogColor
        radius: 4
        border.color: dialog.Material.dividerColor
    }

    ColumnLayout {
        id: column
        width: dialog.availableWidth
        spacing: 8

        Label {
            objectName: "settingsProblem"
            Layout.fillWidth: true
            visible: Settings.problem.length > 0
            text: Settings.problem
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
        }

        Label { text: "Device name"; font.bold: true }
        RowLayout {
            Layout.fillWidth: true
            TextField {
                id: nameField
                objectName: "settingsNameField"
                Layout.fillWidth: true
                placeholderText: "A name other devices show"
                Accessible.name: "Device name"
                onAccepted: nameError.text = Settings.setName(text)
            }
            Button {
                objectName: "settingsNameButton"
                text: "Use"
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                onClicked: nameError.text = Settings.setName(nameField.text)
            }
        }
        Label {
            id: nameError
            objectName: "settingsNameError"
            Layout.fillWidth: true
            visible: text.length > 0
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
        }
        Label {
            Layout.fillWidth: true
            visible: Settings.name.length === 0
            text: "Until a name is chosen, this device has a new name and new keys at every start."
            wrapMode: Text.Wrap
            font.pixelSize: 12
        }

        Switch {
            objectName: "settingsAskSwitch"
            text: "Ask before receiving"
            checked: Questions.askBeforeReceiving
            onToggled: Questions.askBeforeReceiving = checked
            Accessible.name: text
        }

        Label { text: "Received files go to"; font.bold: true }
        RowLayout {
            Layout.fillWidth: true
            Label {
                objectName: "settingsFolderText"
                Layout.fillWidth: true
                text: Settings.folder
                textFormat: Text.PlainText
                elide: Text.ElideMiddle
            }
            Button {
                objectName: "settingsFolderButton"
                text: "Choose…"
                flat: true
                highlighted: true
                font.capitalization: Font.MixedCase
                onClicked: folderDialog.open()
            }
        }
        Label {
            id: folderError
            objectName: "settingsFolderError"
            Layout.fillWidth: true
            visible: text.length > 0
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            color: Material.color(Material.Red)
        }

        Switch {
            objectName: "settingsStartAtLoginSwitch"
            text: "Start at login"
            checked: LoginStart.enabled
            // The file decides: after a failed write the switch shows what is really there.
            onToggled: {
                LoginStart.enabled = checked
                checked = Qt.binding(function () { return LoginStart.enabled })
            }
            Accessible.name: text
        }

        Button {
            objectName: "settingsCloseButton"
            Layout.alignment: Qt.AlignRight
            text: "Close"
            flat: true
            font.capitalization: Font.MixedCase
            onClicked: dialog.close()
        }
    }

    FolderDialog {
        id: folderDialog
        title: "Where received files go"
        onAccepted: folderError.text = Settings.setFolder(selectedFolder.toString())
    }
}
