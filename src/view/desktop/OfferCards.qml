import QtQuick
import QtQuick.Controls
import Skiffline

// The offers waiting for this device's user, oldest first, each on its card. They come only
// while "Ask before receiving" is on; a card goes when it is answered, or when its sender gave
// up or nobody answered in time.
ListView {
    id: cards
    objectName: "offerCards"

    // No more than half the screen: the devices stay in sight.
    property int maximumHeight: 300

    implicitHeight: Math.min(contentHeight, maximumHeight)
    visible: count > 0
    clip: true
    spacing: 8
    interactive: contentHeight > height
    boundsBehavior: Flickable.StopAtBounds
    model: Questions
    ScrollBar.vertical: ScrollBar {}

    delegate: OfferCard {
        width: ListView.view.width
        onAnswered: function (accept) { Questions.answer(index, accept) }
        onTrusted: Questions.trustAndAccept(index)
    }
}
