# Refuses a build that trusts a development key of keys/ (their private halves are in the repository) unless
# QC3_DEVELOPMENT_KEYS is on.
#
# qc3_check_trusted_keys(KEY_FILES KEYS_DIR BASE_DIR DEVELOPMENT RESULT) sets RESULT to TRUE when one of
# KEY_FILES (relative ones below BASE_DIR) has the bytes of a keys/dev-*.der, wherever it lies and whatever
# its name; without DEVELOPMENT that is a configure error. Run as a script (cmake -P) with the variables
# QC3_PUBLIC_KEY_FILE, QC3_KEYS_DIR and QC3_DEVELOPMENT_KEYS it checks the same and prints the result.
function(qc3_check_trusted_keys key_files keys_dir base_dir development result)
  file(GLOB development_keys "${keys_dir}/dev-*.der")
  set(development_bytes "")
  foreach(development_key IN LISTS development_keys)
    file(READ "${development_key}" bytes HEX)
    list(APPEND development_bytes "${bytes}")
  endforeach()
  set(trusted "")
  foreach(key_entry IN LISTS key_files)
    if(key_entry STREQUAL "")
      continue()
    endif()
    get_filename_component(key_file "${key_entry}" ABSOLUTE BASE_DIR "${base_dir}")
    if(NOT EXISTS "${key_file}" OR IS_DIRECTORY "${key_file}")
      continue()
    endif()
    file(READ "${key_file}" bytes HEX)
    list(FIND development_bytes "${bytes}" found)
    if(NOT found EQUAL -1)
      list(APPEND trusted "${key_file}")
    endif()
  endforeach()
  if(trusted AND NOT development)
    string(REPLACE ";" ", " trusted "${trusted}")
    message(FATAL_ERROR
      "QC3_PUBLIC_KEY_FILE names a development key (${trusted}): its private half is in the repository, so "
      "anyone could sign updates that this build installs. Make a key pair of your own and give its public "
      "half (-DQC3_PUBLIC_KEY_FILE=/path/to/release-public.der), or configure with -DQC3_DEVELOPMENT_KEYS=ON "
      "for tests and the demo.")
  endif()
  if(trusted)
    set(${result} TRUE PARENT_SCOPE)
  else()
    set(${result} FALSE PARENT_SCOPE)
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  qc3_check_trusted_keys("${QC3_PUBLIC_KEY_FILE}" "${QC3_KEYS_DIR}" "${CMAKE_CURRENT_LIST_DIR}/.."
                         "${QC3_DEVELOPMENT_KEYS}" trusts)
  message("trusts development keys: ${trusts}")
endif()
