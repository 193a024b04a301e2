# The window program: main, the Qt platform integrations, the screen. Everything but the
# hooks (window/app_hooks.cpp) is one object library, so the whole-process tests can link the same
# app with hooks of their own (tests/app). Users start it through the entry point `skiffline`,
# which execs it.
file(GLOB skiffline_gui_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/view/desktop/*.cpp)

add_library(skiffline_gui OBJECT window/main.cpp window/background.cpp ${skiffline_gui_sources})
set_target_properties(skiffline_gui PROPERTIES AUTOMOC ON)
target_include_directories(skiffline_gui PUBLIC ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(skiffline_gui PUBLIC
  skiffline_app Qt6::Core Qt6::DBus Qt6::Gui Qt6::Qml Qt6::Quick Qt6::QuickControls2
  Qt6::Widgets)
add_dependencies(skiffline_gui skiffline_check_layers)
qt_add_resources(skiffline_gui skiffline_screen
  PREFIX /skiffline
  FILES
    view/desktop/ApplicationShell.qml
    view/desktop/HomeWidget.qml
    view/desktop/HomePage.qml
    view/desktop/HomeHeader.qml
    view/desktop/DeviceList.qml
    view/desktop/DeviceEntry.qml
    view/desktop/SearchSpinner.qml
    view/desktop/TransfersPanel.qml
    view/desktop/OfferCards.qml
    view/desktop/OfferCard.qml
    view/desktop/ShareCard.qml
    view/desktop/SendTextDialog.qml
    view/desktop/SettingsDialog.qml
    view/desktop/TextMessage.qml
    view/desktop/LinkText.qml
    view/desktop/ServerProblemCard.qml
    view/desktop/NobodyHeardHint.qml
    view/desktop/AddDeviceDialog.qml
    view/desktop/icons/device-mobile.png
    view/desktop/icons/device-desktop.png
    view/desktop/icons/device-web.png
    view/desktop/icons/device-headless.png
    view/desktop/icons/device-server.png)

qt_add_executable(${SKIFFLINE_WINDOW_PROGRAM} window/app_hooks.cpp)
target_link_libraries(${SKIFFLINE_WINDOW_PROGRAM} PRIVATE skiffline_gui)
target_link_options(${SKIFFLINE_WINDOW_PROGRAM} PRIVATE -Wl,-z,now)
install(TARGETS ${SKIFFLINE_WINDOW_PROGRAM} RUNTIME DESTINATION ${SKIFFLINE_WINDOW_INSTALL_DIR})
