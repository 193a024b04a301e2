import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// An underlined link in the accent colour that acts when clicked, or from the keyboard when it
// has the focus (Tab to it, then Enter or Space), and that a screen reader reads by
// `accessibleName` and presses like a button.
Label {
    id: link

    // What a screen reader says: what pressing does, and to what ("Send Files to Harbor").
    property string accessibleName: text
    signal activated()

    textFormat: Text.PlainText
    font.underline: true
    color: Material.accentColor
    activeFocusOnTab: true

    Accessible.role: Accessible.Link
    Accessible.name: accessibleName
    Accessible.focusable: true
    Accessible.onPressAction: link.activated()

    Keys.onReturnPressed: link.activated()
    Keys.onEnterPressed: link.activated()
    Keys.onSpacePressed: link.activated()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        onTapped: link.activated()
    }

    // Where the keyboard is.
    Rectangle {
        anchors.fill: parent
        anchors.margins: -2
        visible: link.activeFocus
        color: "transparent"
        border.color: link.color
        border.width: 1
        radius: 2
    }
}
