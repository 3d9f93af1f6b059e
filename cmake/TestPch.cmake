# Precompiled headers for the test programs: GoogleTest, GoogleMock and nlohmann-json, which
# nearly every test source includes and which cost most of its compile, and the common Qt Widgets
# headers besides for the programs that draw widgets. Each set is compiled once per build folder,
# for a small program of its own, and every test program reuses it (REUSE_FROM): they are all
# executables built with the same compiler flags, which a precompiled header and its users must
# share. QV_TEST_PCH=OFF compiles every source on its own headers alone, as before (a check that
# each test source still includes what it uses).
option(QV_TEST_PCH "Precompile the common headers of the test programs" ON)

set(qv_test_pch_headers <gtest/gtest.h> <gmock/gmock.h> <nlohmann/json.hpp>)
set(qv_test_pch_qt_headers <QApplication> <QWidget> <QDialog> <QLabel> <QPushButton> <QLineEdit>
    <QComboBox> <QCheckBox> <QRadioButton> <QImage> <QPainter> <QTimer>)

# The holders: programs that do nothing, linked like test programs, one a header set, made here in
# the top folder so that no folder's own compile options reach them. Each compiles its header set
# only when a test program that is built uses it.
if(QV_TEST_PCH AND NOT WIN32)
    find_package(nlohmann_json 3 REQUIRED)
    find_package(Qt6 REQUIRED COMPONENTS Core Widgets)
    foreach(flavour plain qtcore qt)
        set(holder qv_test_pch_${flavour})
        set(main ${CMAKE_BINARY_DIR}/${holder}_main.cpp)
        if(NOT EXISTS ${main})
            file(WRITE ${main} "int main() { return 0; }\n")
        endif()
        add_executable(${holder} ${main})
        set_target_properties(${holder} PROPERTIES EXCLUDE_FROM_ALL ON)
        target_link_libraries(${holder} PRIVATE GTest::gtest GTest::gmock
                              nlohmann_json::nlohmann_json project_options)
        set(headers ${qv_test_pch_headers})
        if(flavour STREQUAL "qt")
            target_link_libraries(${holder} PRIVATE Qt6::Widgets)
            list(APPEND headers ${qv_test_pch_qt_headers})
        elseif(flavour STREQUAL "qtcore")
            target_link_libraries(${holder} PRIVATE Qt6::Core)
        endif()
        target_precompile_headers(${holder} PRIVATE ${headers})
    endforeach()
endif()

# qv_test_pch(target [QT]): the target's C++ sources start with the precompiled test headers;
# with QT, with those of Qt Widgets too (the target must reach Qt6::Widgets). Qt's targets add
# -fPIC to their users' flags: a program that links Qt6::Core or Qt6::Widgets itself is given a
# header set compiled with Qt's flags.
function(qv_test_pch target)
    if(NOT QV_TEST_PCH OR WIN32)
        return()
    endif()
    cmake_parse_arguments(ARG "QT" "" "" ${ARGN})
    get_target_property(libraries ${target} LINK_LIBRARIES)
    if(ARG_QT OR "Qt6::Widgets" IN_LIST libraries)
        target_precompile_headers(${target} REUSE_FROM qv_test_pch_qt)
    elseif("Qt6::Core" IN_LIST libraries)
        target_precompile_headers(${target} REUSE_FROM qv_test_pch_qtcore)
    else()
        target_precompile_headers(${target} REUSE_FROM qv_test_pch_plain)
    endif()
endfunction()
