import QtQuick
import QtQuick.Controls

// The home screen: no title bar, its whole body the device list.
Page {
    objectName: "homeWidget"

    DeviceListWidget {
        anchors.fill: parent
    }
}
