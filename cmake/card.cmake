# Helpers shared by every folder.

# Include roots: the kernel services' public headers, the card's own
# headers, and both together for kernel-side code (the kernel image, the
# modules, tests).  The hardware models see only the first.
set(CARD_PLATFORM_INCLUDES ${CMAKE_SOURCE_DIR}/platform/kernel/include)
set(CARD_OWN_INCLUDES ${CMAKE_SOURCE_DIR}/src/include)
set(CARD_KERNEL_INCLUDES ${CARD_PLATFORM_INCLUDES} ${CARD_OWN_INCLUDES})

# card_glob(VAR dir...) collects *.cpp below each dir.
function(card_glob out)
  set(all)
  foreach(d ${ARGN})
    file(GLOB_RECURSE s CONFIGURE_DEPENDS ${d}/*.cpp ${d}/*.c)
    list(APPEND all ${s})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# add_kmodule(name dir...) builds a loadable module: a shared object that the
# module loader opens.  -fno-gnu-unique keeps dlclose honest so a reload
# starts from fresh static state.
function(add_kmodule name)
  card_glob(srcs ${ARGN})
  add_kmodule_files(${name} ${srcs})
endfunction()

# card_kmodule_options(target) gives a target the include roots and the
# compile options of module code.
function(card_kmodule_options target)
  target_include_directories(${target} PRIVATE ${CARD_KERNEL_INCLUDES} ${CMAKE_SOURCE_DIR}/platform/ext/include)
  target_compile_options(${target} PRIVATE ${CARD_WARNINGS} -fno-gnu-unique -fvisibility=hidden)
  if(CARD_SANITIZE)
    # AddressSanitizer keeps the records of a closed object's instrumented
    # globals and reads them (from unmapped memory) when it describes any
    # later fault, which kills the report half-way: modules leave their
    # globals uninstrumented.  The card heap and the kernel's are checked
    # as before.
    target_compile_options(${target} PRIVATE --param=asan-globals=0)
  endif()
endfunction()

# add_kmodule_files(name file...) builds a module from exactly these files.
function(add_kmodule_files name)
  add_library(${name} MODULE ${ARGN})
  set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".so"
    LIBRARY_OUTPUT_DIRECTORY ${CARD_MODULE_DIR})
  card_kmodule_options(${name})
  target_link_libraries(${name} PRIVATE kernel)
  add_dependencies(card_modules ${name})
endfunction()

# add_kmodule_objects(name file...) compiles code that several modules carry
# as module code, once.  Each module that links the library gets the objects
# themselves, so its copy of their statics is its own (a reload starts them
# afresh) and their references to the module's frame (THIS_MODULE, its
# export and import lists) resolve inside that module.  The library holds
# no frame of its own.
function(add_kmodule_objects name)
  add_library(${name} OBJECT ${ARGN})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  card_kmodule_options(${name})
endfunction()

# add_card_test(name dir...) builds one GoogleTest program from a test folder.
function(add_card_test name)
  card_glob(srcs ${ARGN})
  add_executable(${name} ${srcs})
  target_include_directories(${name} PRIVATE ${CARD_KERNEL_INCLUDES}
    ${CMAKE_SOURCE_DIR}/platform/hw/include ${CMAKE_SOURCE_DIR}/platform/ext/include
    ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_options(${name} PRIVATE ${CARD_WARNINGS})
  target_link_libraries(${name} PRIVATE kernel cardhw cardtest GTest::gtest GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE CARD_MODULE_DIR="${CARD_MODULE_DIR}")
  add_dependencies(${name} card_modules)
  # The checked builds run several times slower (the boot fault walks boot
  # the card once per fallible call), so they get a longer bound.
  if(CARD_SANITIZE OR CARD_TSAN)
    set(test_timeout 900)
  else()
    set(test_timeout 300)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${test_timeout})
endfunction()
