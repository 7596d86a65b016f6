# Run by CPack (CPACK_PRE_BUILD_SCRIPTS) on the package's staged tree, before it is archived:
# strips the programs as Debian's dh_strip does (CPack's own stripping leaves the compilers'
# .comment and .note sections in), and adds the package's lintian overrides.
set(root "${CPACK_TEMPORARY_DIRECTORY}")
file(GLOB_RECURSE files LIST_DIRECTORIES false "${root}/usr/*")
foreach(file ${files})
  file(READ "${file}" magic LIMIT 4 HEX)
  if(magic STREQUAL "7f454c46" AND NOT IS_SYMLINK "${file}")
    execute_process(COMMAND "${CPACK_VZ_STRIP}" --remove-section=.comment --remove-section=.note
                            --strip-unneeded "${file}"
                    RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "cannot strip ${file}")
    endif()
  endif()
endforeach()
set(overrides "${root}/usr/share/lintian/overrides")
file(MAKE_DIRECTORY "${overrides}")
file(COPY_FILE "${CPACK_VZ_SOURCE_DIR}/packaging/debian/lintian-overrides" "${overrides}/vozarudu")
file(CHMOD "${overrides}/vozarudu" FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
