# Desktop services behind small interfaces (platform/*.hpp), implemented for
# Linux in platform/linux/. Included from app/CMakeLists.txt.
find_package(PkgConfig REQUIRED)
pkg_check_modules(TAVO_DESKTOP_LIBS REQUIRED IMPORTED_TARGET
  glib-2.0 gio-2.0 libsecret-1 avahi-client gtk+-3.0 ayatana-appindicator3-0.1)

set(TAVO_PLATFORM_DIR ${CMAKE_CURRENT_LIST_DIR})
add_library(tavo_platform STATIC
  ${TAVO_PLATFORM_DIR}/environment.cpp
  ${TAVO_PLATFORM_DIR}/key_protector.cpp
  ${TAVO_PLATFORM_DIR}/linux/autostart.cpp
  ${TAVO_PLATFORM_DIR}/linux/known_folders.cpp
  ${TAVO_PLATFORM_DIR}/linux/clipboard_gtk.cpp
  ${TAVO_PLATFORM_DIR}/linux/desktop_thread.cpp
  ${TAVO_PLATFORM_DIR}/linux/file_dialogs_gtk.cpp
  ${TAVO_PLATFORM_DIR}/linux/gtk_display.cpp
  ${TAVO_PLATFORM_DIR}/linux/key_protector.cpp
  ${TAVO_PLATFORM_DIR}/linux/notifier.cpp
  ${TAVO_PLATFORM_DIR}/linux/opener.cpp
  ${TAVO_PLATFORM_DIR}/linux/interface_addresses.cpp
  ${TAVO_PLATFORM_DIR}/linux/secret_service_keys.cpp
  ${TAVO_PLATFORM_DIR}/linux/single_instance.cpp
  ${TAVO_PLATFORM_DIR}/linux/mdns.cpp
  ${TAVO_PLATFORM_DIR}/linux/tray_appindicator.cpp)
# Code includes these headers as "platform/….hpp".
target_include_directories(tavo_platform PUBLIC ${TAVO_PLATFORM_DIR}/..)
target_link_libraries(tavo_platform PUBLIC tavo_core PRIVATE PkgConfig::TAVO_DESKTOP_LIBS)
tavo_warnings(tavo_platform)

if(TAVO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  set(TAVO_PLATFORM_TESTS ${CMAKE_CURRENT_LIST_DIR}/../../tests)
  set(TAVO_SCRIPTS ${PROJECT_SOURCE_DIR}/scripts)
  # The desktop libraries keep one-time allocations and synchronise in ways
  # the sanitizers cannot see; these files name those libraries only.
  set(TAVO_PLATFORM_SAN_ENV
    "LSAN_OPTIONS=string_append::suppressions=${TAVO_PLATFORM_TESTS}/platform_lsan.supp"
    "TSAN_OPTIONS=string_append::suppressions=${TAVO_PLATFORM_TESTS}/platform_tsan.supp")

  foreach(name platform_desktop_thread_test platform_key_protector_test
               platform_notifier_test platform_mdns_test platform_single_instance_test
               platform_tray_test platform_file_dialogs_test
               platform_opener_test)
    add_executable(${name} ${TAVO_PLATFORM_TESTS}/${name}.cpp)
    target_link_libraries(${name} PRIVATE tavo_platform PkgConfig::TAVO_DESKTOP_LIBS
                          tavo_test_support GTest::gtest_main)
    tavo_warnings(${name})
  endforeach()

  # Programs the opener starts are checked against a real Server with a
  # device connected: the device library of the integration tests.
  target_link_libraries(platform_opener_test PRIVATE tavo_harness)
  target_compile_definitions(platform_notifier_test PRIVATE
    TAVO_FAKE_NOTIFICATIONS="${TAVO_PLATFORM_TESTS}/platform_fake_notifications.py")
  target_compile_definitions(platform_tray_test PRIVATE
    TAVO_TRAY_WATCHER="${TAVO_PLATFORM_TESTS}/tray_fake_watcher.py")

  # One CTest test per environment: each runs in its own private session
  # (HOME, XDG folders, session bus) made by scripts/test-session.sh.
  set(session ${TAVO_SCRIPTS}/test-session.sh)
  set(py /usr/bin/python3)
  set(silent "${py} ${TAVO_PLATFORM_TESTS}/platform_silent_service.py")
  set(fake_notifications "${py} ${TAVO_PLATFORM_TESTS}/platform_fake_notifications.py")
  add_test(NAME platform_desktop_thread COMMAND platform_desktop_thread_test)
  add_test(NAME platform_single_instance COMMAND platform_single_instance_test)
  add_test(NAME platform_keys_keyring
    COMMAND ${session} --keyring -- $<TARGET_FILE:platform_key_protector_test>
            --gtest_filter=Keyring.*)
  add_test(NAME platform_keys_no_secret_service
    COMMAND ${session} -- $<TARGET_FILE:platform_key_protector_test>
            --gtest_filter=NoSecretService.*)
  add_test(NAME platform_keys_silent_secret_service
    COMMAND ${session} --service org.freedesktop.secrets "${silent} org.freedesktop.secrets" --
            $<TARGET_FILE:platform_key_protector_test> --gtest_filter=SilentSecretService.*)
  add_test(NAME platform_toasts
    COMMAND ${session} --service org.freedesktop.Notifications "${fake_notifications}" --
            $<TARGET_FILE:platform_notifier_test> --gtest_filter=Toasts.*)
  add_test(NAME platform_toasts_markup
    COMMAND ${session} --service org.freedesktop.Notifications "${fake_notifications} --markup" --
            $<TARGET_FILE:platform_notifier_test> --gtest_filter=MarkupServer.*)
  add_test(NAME platform_toasts_silent_server
    COMMAND ${session}
            --service org.freedesktop.Notifications "${silent} org.freedesktop.Notifications" --
            $<TARGET_FILE:platform_notifier_test> --gtest_filter=SilentServer.*)
  add_test(NAME platform_toasts_no_server
    COMMAND ${session} -- $<TARGET_FILE:platform_notifier_test> --gtest_filter=NoServer.*)
  # Servers replaced mid-session: the test starts and stops them itself.
  add_test(NAME platform_toasts_server_swap
    COMMAND ${session} -- $<TARGET_FILE:platform_notifier_test> --gtest_filter=ServerSwap.*)
  add_test(NAME platform_mdns
    COMMAND ${TAVO_SCRIPTS}/avahi-netns.sh run -- $<TARGET_FILE:platform_mdns_test>
            --gtest_filter=Avahi.*:InstanceName.*:HostName.*)
  # A system bus without avahi-daemon: the private session bus stands in.
  add_test(NAME platform_mdns_no_responder
    COMMAND ${session} -- sh -c "DBUS_SYSTEM_BUS_ADDRESS=$DBUS_SESSION_BUS_ADDRESS exec \"$0\" \"$@\""
            $<TARGET_FILE:platform_mdns_test> --gtest_filter=NoResponder.*)
  set(tray_watcher "${py} ${TAVO_PLATFORM_TESTS}/tray_fake_watcher.py")
  add_test(NAME platform_tray
    COMMAND ${session} --x --service org.kde.StatusNotifierWatcher "${tray_watcher}" --
            $<TARGET_FILE:platform_tray_test> --gtest_filter=Tray.*)
  add_test(NAME platform_tray_refusing_watcher
    COMMAND ${session} --x --service org.kde.StatusNotifierWatcher "${tray_watcher} --refuse-first" --
            $<TARGET_FILE:platform_tray_test> --gtest_filter=RefusingWatcher.*)
  add_test(NAME platform_tray_no_watcher
    COMMAND ${session} --x -- $<TARGET_FILE:platform_tray_test> --gtest_filter=NoWatcher.*)
  add_test(NAME platform_tray_no_display
    COMMAND ${session} -- $<TARGET_FILE:platform_tray_test> --gtest_filter=NoDisplay.*)
  # The chooser is driven with xdotool, paths pasted from xclip.
  add_test(NAME platform_file_dialogs
    COMMAND ${session} --x -- $<TARGET_FILE:platform_file_dialogs_test> --gtest_filter=Chooser.*)
  add_test(NAME platform_file_dialogs_no_display
    COMMAND ${session} -- $<TARGET_FILE:platform_file_dialogs_test> --gtest_filter=NoDisplay.*)
  # Every opener test puts its own fake xdg-open first on PATH.
  set(file_manager "${py} ${TAVO_PLATFORM_TESTS}/platform_fake_file_manager.py")
  add_test(NAME platform_opener
    COMMAND ${session} -- $<TARGET_FILE:platform_opener_test> --gtest_filter=Opener.*:NoXdgOpen.*)
  add_test(NAME platform_opener_file_manager
    COMMAND ${session} --service org.freedesktop.FileManager1 "${file_manager}" --
            $<TARGET_FILE:platform_opener_test> --gtest_filter=FileManager.*)
  add_test(NAME platform_opener_failing_file_manager
    COMMAND ${session} --service org.freedesktop.FileManager1 "${file_manager} --fail" --
            $<TARGET_FILE:platform_opener_test> --gtest_filter=FailingFileManager.*)
  add_test(NAME platform_opener_silent_file_manager
    COMMAND ${session} --service org.freedesktop.FileManager1 "${silent} org.freedesktop.FileManager1" --
            $<TARGET_FILE:platform_opener_test> --gtest_filter=SilentFileManager.*)
  # GTK's chooser keeps its view settings in GSettings: in memory here.
  set_tests_properties(platform_file_dialogs platform_file_dialogs_no_display
                       PROPERTIES ENVIRONMENT GSETTINGS_BACKEND=memory)
  set(platform_tests platform_desktop_thread platform_single_instance platform_keys_keyring
      platform_keys_no_secret_service
      platform_keys_silent_secret_service platform_toasts platform_toasts_markup platform_toasts_silent_server
      platform_toasts_no_server platform_toasts_server_swap platform_mdns platform_mdns_no_responder
      platform_tray platform_tray_refusing_watcher platform_tray_no_watcher platform_tray_no_display
      platform_file_dialogs platform_file_dialogs_no_display platform_opener
      platform_opener_file_manager platform_opener_failing_file_manager
      platform_opener_silent_file_manager)
  set_tests_properties(${platform_tests} PROPERTIES LABELS desktop TIMEOUT 300
                       ENVIRONMENT_MODIFICATION "${TAVO_PLATFORM_SAN_ENV}")
endif()
