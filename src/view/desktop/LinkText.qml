import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An underlined link in the accent colour that acts when clicked, or from the keyboard when it
// has the focus (Tab to it, then Enter or Space), and that a screen reader reads by
// `accessibleName` and presses like a button.
AbstractButton {
    id: link

    // What a screen reader says: what pressing does, and to what ("Send Files to Harbor").
    property string accessibleName: text
    readonly property color color: Material.accentColor
    signal activated()

    font.underline: true
    focusPolicy: Qt.StrongFocus
    padding: 0
    onClicked: link.activated()
    Keys.onReturnPressed: link.activated()
    Keys.onEnterPressed: link.activated()

    Accessible.name: accessibleName
    Accessible.onPressAction: link.activated()

    contentItem: Label {
        text: link.text
        font: link.font
        textFormat: Text.PlainText
        color: link.color
    }

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }

    // Where the keyboard is.
    background: Rectangle {
        visible: link.visualFocus
        color: "transparent"
        border.color: link.color
        border.width: 1
        radius: 2
    }
}
