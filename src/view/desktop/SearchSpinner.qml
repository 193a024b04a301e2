import QtQuick
import QtQuick.Controls
import QtQuick.Controls.Material

// A busy indicator that turns while it is visible.
BusyIndicator {
    id: spinner
    running: visible
    padding: 0

    // The style's own indicator is redrawn at every frame the screen shows, 60
    // times a second or more, for as long as no device is listed: a few per
    // cent of a core on the window's thread, and as many wake-ups, also while
    // files come in. This one turns an arc drawn once, twelve steps a second, so
    // the window draws twelve frames a second while it waits.
    contentItem: Item {
        implicitWidth: 24
        implicitHeight: 24

        Canvas {
            id: arc
            objectName: "spinnerArc"
            anchors.fill: parent
            anchors.margins: 2
            property int step: 0
            readonly property int steps: 12
            rotation: step * 360 / steps
            antialiasing: true
            onPaint: {
                const context = getContext("2d");
                const width = 3;
                context.reset();
                context.lineWidth = width;
                context.lineCap = "round";
                context.strokeStyle = spinner.Material.accentColor;
                context.beginPath();
                context.arc(this.width / 2, this.height / 2,
                            (Math.min(this.width, this.height) - width) / 2,
                            0, 1.5 * Math.PI);
                context.stroke();
            }

            Timer {
                interval: 1000 / arc.steps
                repeat: true
                running: spinner.running
                onTriggered: arc.step = (arc.step + 1) % arc.steps
            }
        }
    }
}
