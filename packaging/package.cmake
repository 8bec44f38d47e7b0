# The Debian package of the window program, built by CPack from the build
# tree: `cmake --build build --target package` writes
# build/zelvo-video-converter_0.1.0_amd64.deb.
#
# Layout: the program in /usr/lib/zelvo-video-converter with its resource
# folder beside it (resources/ffmpeg/ffmpeg and ffprobe, links to Debian's
# tools, so ffmpeg's security updates apply), a link in /usr/bin, the desktop
# entry, the icons in the hicolor theme, the AppStream metainfo, a manual page,
# the changelog and the copyright file. The automation build, the command host
# and the tests stay out of it.

if(NOT TARGET zelvo-video-converter)
  return()
endif()

set(ZELVO_PACKAGE zelvo-video-converter)
set(ZELVO_APP_ID com.zelvo.videoconverter)
set(ZELVO_PACKAGE_LIBDIR lib/${ZELVO_PACKAGE})
set(ZELVO_PACKAGE_DIR ${CMAKE_SOURCE_DIR}/packaging)
set(ZELVO_PACKAGE_STAGE ${CMAKE_BINARY_DIR}/packaging)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

# The links are made here and installed as links. Debian wants links inside
# /usr relative: from /usr/lib/zelvo-video-converter/resources/ffmpeg,
# ../../../../bin is /usr/bin.
file(MAKE_DIRECTORY ${ZELVO_PACKAGE_STAGE}/bin ${ZELVO_PACKAGE_STAGE}/tools)
file(CREATE_LINK ../${ZELVO_PACKAGE_LIBDIR}/${ZELVO_PACKAGE}
  ${ZELVO_PACKAGE_STAGE}/bin/${ZELVO_PACKAGE} SYMBOLIC)
foreach(tool ffmpeg ffprobe)
  file(CREATE_LINK ../../../../bin/${tool} ${ZELVO_PACKAGE_STAGE}/tools/${tool} SYMBOLIC)
endforeach()

# The changelog and the manual page, compressed to the maximum without a
# time stamp, as Debian wants them.
foreach(doc changelog ${ZELVO_PACKAGE}.1)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZELVO_PACKAGE_DIR}/${doc})
  execute_process(COMMAND gzip -9nc ${ZELVO_PACKAGE_DIR}/${doc}
    OUTPUT_FILE ${ZELVO_PACKAGE_STAGE}/${doc}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()

install(TARGETS zelvo-video-converter RUNTIME DESTINATION ${ZELVO_PACKAGE_LIBDIR})
# Stripped as dh_strip strips: no debug data, no .comment or .note section.
install(CODE "execute_process(COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment
  --remove-section=.note --strip-unneeded
  \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${ZELVO_PACKAGE_LIBDIR}/${ZELVO_PACKAGE}\"
  COMMAND_ERROR_IS_FATAL ANY)")
install(FILES ${ZELVO_PACKAGE_STAGE}/tools/ffmpeg ${ZELVO_PACKAGE_STAGE}/tools/ffprobe
  DESTINATION ${ZELVO_PACKAGE_LIBDIR}/resources/ffmpeg)
install(FILES ${ZELVO_PACKAGE_STAGE}/bin/${ZELVO_PACKAGE} DESTINATION bin)
install(FILES ${ZELVO_PACKAGE_DIR}/${ZELVO_APP_ID}.desktop DESTINATION share/applications)
install(FILES ${ZELVO_PACKAGE_DIR}/${ZELVO_APP_ID}.metainfo.xml DESTINATION share/metainfo)
foreach(icon "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/native/icons/${file}
    DESTINATION share/icons/hicolor/${size}/apps RENAME ${ZELVO_APP_ID}.png)
endforeach()
install(FILES ${ZELVO_PACKAGE_DIR}/copyright ${ZELVO_PACKAGE_STAGE}/changelog.gz
  DESTINATION share/doc/${ZELVO_PACKAGE})
install(FILES ${ZELVO_PACKAGE_STAGE}/${ZELVO_PACKAGE}.1.gz DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZELVO_PACKAGE})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zelvo <maintainers@zelvo.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://zelvo.example/)
# Shared libraries through dpkg-shlibdeps; ffmpeg and the GStreamer plugins
# the web view needs to play H.264 are run or loaded, never linked.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "ffmpeg, gstreamer1.0-libav, gstreamer1.0-plugins-bad, gstreamer1.0-gl")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert a video into another container and codec")
set(CPACK_PACKAGE_DESCRIPTION
  "Zelvo Video Converter converts a video file into MP4, MKV, MOV or WEBM with
H.264, H.265/HEVC, VP9 or AV1 and copied, AAC, Opus or MP3 audio, by driving
ffmpeg. Its one window offers hardware encoding where available, bitrate,
two passes, frame rate and trimming below a preview of the video, and shows
an estimate of the output size, the progress and ffmpeg's log of the run.
The interface is in Italian.")
include(CPack)
