# Compiler launcher, linker and warnings shared by every target.
find_program(ZELVOR_CCACHE ccache)
if(ZELVOR_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${ZELVOR_CCACHE})
endif()

find_program(ZELVOR_MOLD mold)
if(ZELVOR_MOLD AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU"
   AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12.1)
  add_link_options(-fuse-ld=mold)
endif()

add_compile_options(-Wall -Wextra)
# Records are built with designated initializers that name only the fields that matter; the
# rest take their declared defaults on purpose.
add_compile_options(-Wno-missing-field-initializers)
# g++ 12 reports std::stop_source members as maybe-uninitialized at -O2; it is a false alarm.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wno-maybe-uninitialized)
  # g++ collects its garbage each time its heap grows past a floor, 128 MiB by default; a batch
  # allocates about a gigabyte, and collecting took a tenth of its compile time. With a 512 MiB
  # floor most batches collect once or never, for 100 to 300 MB more memory per compile.
  add_compile_options(--param=ggc-min-heapsize=524288)
endif()
