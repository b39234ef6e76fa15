# What every test sees of the machine it runs on, whatever else is installed or set there: one time zone, one
# locale, and a GStreamer of its own. GStreamer loads only a private plugin folder (links to the system
# plugins the controller's launch descriptions use: no decoder, no other plugin a desktop may have, whose
# initialisers would run in every test that starts a pipeline) and keeps its registry beside it, so neither
# the user's GStreamer cache nor their plugin folders take part. Tests that use the camera and encoder
# stand-ins replace the plugin folder with the stand-ins' own (scripts/gst-standins-env).
# Included by the top-level CMakeLists.txt before the folders that register tests; every test takes
# HX4471_TEST_ENVIRONMENT as its ENVIRONMENT.
pkg_get_variable(HX4471_GST_SYSTEM_PLUGINS gstreamer-1.0 pluginsdir)
set(HX4471_TEST_GST_DIR ${CMAKE_BINARY_DIR}/tests/gst)
file(MAKE_DIRECTORY ${HX4471_TEST_GST_DIR}/plugins)
# coreelements: queue, capsfilter, fakesink; video4linux2: v4l2src, the camera; videoconvertscale (GStreamer
# 1.22 on; videoconvert and videoscale before, as on Debian 11): videoconvert; rtp: rtph264pay; udp: udpsink;
# app: appsrc. The unit's encoder (omxh264enc) is the platform's own, which a PC lacks.
if(EXISTS ${HX4471_GST_SYSTEM_PLUGINS}/libgstvideoconvertscale.so)
  set(HX4471_TEST_GST_CONVERT videoconvertscale)
else()
  set(HX4471_TEST_GST_CONVERT videoconvert videoscale)
endif()
foreach(plugin coreelements video4linux2 ${HX4471_TEST_GST_CONVERT} rtp udp app)
  set(library ${HX4471_GST_SYSTEM_PLUGINS}/libgst${plugin}.so)
  if(NOT EXISTS ${library})
    message(FATAL_ERROR "GStreamer plugin ${plugin} missing at ${library} (see scripts/deps.sh)")
  endif()
  file(CREATE_LINK ${library} ${HX4471_TEST_GST_DIR}/plugins/libgst${plugin}.so SYMBOLIC)
endforeach()

set(HX4471_TEST_ENVIRONMENT
  TZ=UTC
  LC_ALL=C.UTF-8
  LANG=C.UTF-8
  LANGUAGE=
  GST_PLUGIN_SYSTEM_PATH_1_0=${HX4471_TEST_GST_DIR}/plugins
  GST_PLUGIN_PATH_1_0=
  GST_REGISTRY_1_0=${HX4471_TEST_GST_DIR}/registry.bin
  GST_DEBUG=
  GST_DEBUG_FILE=)
# The same as a launcher, for the GoogleTest executables: gtest_discover_tests cannot carry a list-valued
# property, so their tests get it through the executable's CROSSCOMPILING_EMULATOR, ahead of any other.
set(HX4471_TEST_LAUNCHER ${CMAKE_COMMAND} -E env ${HX4471_TEST_ENVIRONMENT})
