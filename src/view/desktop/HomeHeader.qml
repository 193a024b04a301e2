import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material
import QtQuick.Dialogs
import QtQuick.Layouts
import Skiffline

// The head of the home page: this device's alias, "Share Files" (with its menu and dialogs) and
// "Refresh".
RowLayout {
    id: header

    required property var devices

    // "Add a Device…": the page opens its dialog.
    signal addDeviceRequested()
    // "Settings": the page opens its view.
    signal settingsRequested()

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
        objectName: "settingsButton"
        text: "Settings"
        flat: true
        highlighted: true
        font.capitalization: Font.MixedCase
        Accessible.description: "This device's name, asking before receiving, the folder"
        onClicked: header.settingsRequested()
    }

    Button {
        objectName: "addDeviceHeaderButton"
        text: "Add a Device…"
        flat: true
        highlighted: true
        font.capitalization: Font.MixedCase
        Accessible.description: "Add a device on another network by its address"
        onClicked: header.addDeviceRequested()
    }

    Button {
        objectName: "refreshButton"
        text: "Refresh"
        // A text button: the label exactly as written, in the accent colour.
        flat: true
        highlighted: true
        font.capitalization: Font.MixedCase
        Accessible.description: "Empty the list of nearby devices"
        onClicked: header.devices.refresh()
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
}
