# The desktop application: main, the Qt platform integrations, the screen.
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Network Qml Quick QuickControls2)

file(GLOB skiffline_app_sources CONFIGURE_DEPENDS
  ${CMAKE_CURRENT_SOURCE_DIR}/platform/*.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/view/desktop/*.cpp)

qt_add_executable(skiffline main.cpp ${skiffline_app_sources})
set_target_properties(skiffline PROPERTIES AUTOMOC ON)
target_include_directories(skiffline PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
target_link_libraries(skiffline PRIVATE
  skiffline_controller skiffline_core
  Qt6::Core Qt6::Gui Qt6::Network Qt6::Qml Qt6::Quick Qt6::QuickControls2)

qt_add_resources(skiffline skiffline_screen
  PREFIX /skiffline
  FILES
    view/desktop/ApplicationShell.qml
    view/desktop/HomeWidget.qml
    view/desktop/DeviceListWidget.qml
    view/desktop/icons/devices.png)
