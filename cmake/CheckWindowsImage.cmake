# Checks one Windows program image (cmake -P):
#   -DEXE=<program.exe> -DOBJDUMP=<x86_64-w64-mingw32-objdump>
#   -DVERSION=<major.minor.patch> -DMANIFEST=ON|OFF [-DSTRIPPED=ON|OFF]
#   [-DKNOWN_DLLS_ONLY=ON|OFF]
# VERSION is project(VERSION) of the top-level CMakeLists.txt, which every
# version in the image is generated from.
#
# - it imports no DLL other than the system's (everything else is linked in);
# - with KNOWN_DLLS_ONLY=ON, every DLL in its import table is one that Windows
#   loads from its KnownDLLs list (or an API set, which the loader resolves
#   itself), never one found by searching the program's folder: a program
#   that runs elevated from Downloads or a temporary folder must load others
#   only after it restricted the DLL search (delay-loaded or LoadLibraryExW
#   with LOAD_LIBRARY_SEARCH_SYSTEM32);
# - its version block carries file and product version <VERSION>.0 in the fixed
#   part, "<VERSION>" as FileVersion and ProductVersion and "Tavrune Agent" as
#   ProductName in the string table;
# - with MANIFEST=ON, its manifest names the program's own assembly at version
#   <VERSION>.0 and asks for common controls 6, the "asInvoker" level and
#   per-monitor DPI awareness;
# - it carries icon group 1 (the program's icon) of seven 32-bit images,
#   the first 256 pixels, stored as PNG;
# - with STRIPPED=ON (release programs), it carries no symbol table and no
#   debug sections.

foreach(var EXE OBJDUMP VERSION MANIFEST)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "CheckWindowsImage: ${var} is not set")
  endif()
endforeach()
if(NOT EXISTS "${EXE}")
  message(FATAL_ERROR "${EXE} does not exist")
endif()

set(failures "")

# --- imported DLLs ---------------------------------------------------------
execute_process(COMMAND "${OBJDUMP}" -p "${EXE}" OUTPUT_VARIABLE dump RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -p ${EXE} failed")
endif()
execute_process(COMMAND "${OBJDUMP}" -h "${EXE}" OUTPUT_VARIABLE headers RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${OBJDUMP} -h ${EXE} failed")
endif()
string(REGEX MATCHALL "DLL Name: [^\r\n]+" dll_lines "${dump}")
set(dlls "")
foreach(line IN LISTS dll_lines)
  string(REGEX REPLACE "^DLL Name: *" "" dll "${line}")
  string(STRIP "${dll}" dll)
  string(TOLOWER "${dll}" dll)
  list(APPEND dlls "${dll}")
  # Runtime and third-party DLLs that must have been linked statically.
  if(dll MATCHES "^lib" OR dll MATCHES "^(zlib|yaml|sqlite|re2|gtest|gmock)")
    list(APPEND failures "imports ${dll}")
  endif()
endforeach()
if(NOT dlls)
  list(APPEND failures "no imported DLLs found (not a PE image?)")
endif()

# The KnownDLLs of Windows 10 and 11 (HKLM\SYSTEM\CurrentControlSet\Control\
# Session Manager\KnownDLLs) and ntdll.dll, which is always the system's.
set(known_dlls
    advapi32.dll clbcatq.dll combase.dll comdlg32.dll coml2.dll difxapi.dll gdi32.dll
    gdiplus.dll imagehlp.dll imm32.dll kernel32.dll msctf.dll msvcrt.dll normaliz.dll nsi.dll
    ntdll.dll ole32.dll oleaut32.dll psapi.dll rpcrt4.dll sechost.dll setupapi.dll shcore.dll
    shell32.dll shlwapi.dll user32.dll wldap32.dll ws2_32.dll)
if(KNOWN_DLLS_ONLY)
  foreach(dll IN LISTS dlls)
    if(dll MATCHES "^(api|ext)-ms-win-")
      continue()
    endif()
    list(FIND known_dlls "${dll}" at)
    if(at EQUAL -1)
      list(APPEND failures "imports ${dll}, which is not a KnownDLL")
    endif()
  endforeach()
endif()

# --- symbols ---------------------------------------------------------------
if(STRIPPED)
  string(REGEX MATCHALL "\\.debug_[a-z_]+" debug_sections "${headers}")
  if(debug_sections)
    list(REMOVE_DUPLICATES debug_sections)
    string(JOIN " " debug_text ${debug_sections})
    list(APPEND failures "not stripped: debug sections ${debug_text}")
  endif()
  # The file header's characteristics list "symbols stripped" once the
  # COFF symbol table is gone.
  if(NOT dump MATCHES "symbols stripped")
    list(APPEND failures "not stripped: the COFF symbol table is present")
  endif()
endif()

# --- version block ---------------------------------------------------------
string(REPLACE "." ";" parts "${VERSION}")
list(LENGTH parts nparts)
if(NOT nparts EQUAL 3)
  message(FATAL_ERROR "VERSION must be major.minor.patch, got ${VERSION}")
endif()
list(GET parts 0 major)
list(GET parts 1 minor)
list(GET parts 2 patch)

# A 32-bit value as the eight hex digits of its little-endian bytes.
function(le32 out value)
  math(EXPR b0 "${value} & 255" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR b1 "(${value} >> 8) & 255" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR b2 "(${value} >> 16) & 255" OUTPUT_FORMAT HEXADECIMAL)
  math(EXPR b3 "(${value} >> 24) & 255" OUTPUT_FORMAT HEXADECIMAL)
  set(hex "")
  foreach(b IN ITEMS ${b0} ${b1} ${b2} ${b3})
    string(REGEX REPLACE "^0x" "" b "${b}")
    string(LENGTH "${b}" len)
    if(len EQUAL 1)
      set(b "0${b}")
    endif()
    string(APPEND hex "${b}")
  endforeach()
  string(TOLOWER "${hex}" hex)
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

math(EXPR ms "(${major} << 16) | ${minor}")
math(EXPR ls "(${patch} << 16)")
le32(ms_hex ${ms})
le32(ls_hex ${ls})
# Everything else lives in the resource section: read only that.
string(REGEX MATCH "\\.rsrc +([0-9a-f]+) +[0-9a-f]+ +[0-9a-f]+ +([0-9a-f]+)" rsrc_line "${headers}")
if(NOT rsrc_line)
  list(APPEND failures "no resource section")
  set(rsrc "")
else()
  math(EXPR rsrc_size "0x${CMAKE_MATCH_1}")
  math(EXPR rsrc_offset "0x${CMAKE_MATCH_2}")
  file(READ "${EXE}" rsrc OFFSET ${rsrc_offset} LIMIT ${rsrc_size} HEX)
endif()

# VS_FIXEDFILEINFO: signature, structure version, file version, product version.
set(fixed "bd04effe00000100${ms_hex}${ls_hex}${ms_hex}${ls_hex}")
string(FIND "${rsrc}" "${fixed}" at)
if(at EQUAL -1)
  list(APPEND failures "no fixed version info with file and product version ${VERSION}.0")
endif()

# Text as the hex digits of its UTF-16LE (wide) or UTF-8 (narrow) bytes.
function(text_hex out text wide)
  string(HEX "${text}" hex)
  if(wide)
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "\\100" hex "${hex}")
  endif()
  set(${out} "${hex}" PARENT_SCOPE)
endfunction()

# A string table entry: the key, its terminating NUL, padding to a 32-bit
# boundary (none or one wide NUL), then the value and its NUL.
foreach(pair IN ITEMS "ProductName=Tavrune Agent" "FileVersion=${VERSION}"
                      "ProductVersion=${VERSION}")
  string(REPLACE "=" ";" kv "${pair}")
  list(GET kv 0 key)
  list(GET kv 1 want)
  text_hex(key_hex "${key}" ON)
  text_hex(want_hex "${want}" ON)
  string(FIND "${rsrc}" "${key_hex}0000${want_hex}0000" at1)
  string(FIND "${rsrc}" "${key_hex}00000000${want_hex}0000" at2)
  if(at1 EQUAL -1 AND at2 EQUAL -1)
    list(APPEND failures "no ${key} \"${want}\" in the version block")
  endif()
endforeach()

# --- icon group 1 ----------------------------------------------------------
# objdump lists the resource tree: the type RT_GROUP_ICON (14) holds the
# name 1 right below it.
if(NOT dump MATCHES "Entry: ID: 0x00000e, Value: 0x[0-9a-f]+[\r\n]+[0-9a-f]+ +Name Table:[^\r\n]*[\r\n]+[0-9a-f]+ +Entry: ID: 0x000001,")
  list(APPEND failures "no icon group 1")
endif()
# The group's directory: type 1, seven entries, the first 256 x 256 (0 x 0)
# at 32 bits; and PNG data.
if(NOT rsrc MATCHES "0000010007000000000001002000")
  list(APPEND failures "icon group is not seven images from 256 pixels at 32 bits")
endif()
if(NOT rsrc MATCHES "89504e470d0a1a0a")
  list(APPEND failures "no PNG icon images")
endif()

# --- manifest --------------------------------------------------------------
if(MANIFEST)
  # The manifest's text is ASCII: its own assembly identity reads whole.
  file(STRINGS "${EXE}" identities REGEX "<assemblyIdentity type=\"win32\" name=\"Tavrune\\.")
  set(assembly_versions "")
  foreach(line IN LISTS identities)
    if(line MATCHES " version=\"([^\"]*)\"")
      list(APPEND assembly_versions "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  if(NOT identities)
    list(APPEND failures "manifest names no Tavrune assembly")
  elseif(NOT assembly_versions STREQUAL "${VERSION}.0")
    list(APPEND failures "manifest's assembly version is \"${assembly_versions}\", not ${VERSION}.0")
  endif()
  foreach(needle IN ITEMS "Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""
                          "level=\"asInvoker\"" ">true/pm<" "PerMonitorV2")
    text_hex(needle_hex "${needle}" OFF)
    string(FIND "${rsrc}" "${needle_hex}" found)
    if(found EQUAL -1)
      list(APPEND failures "manifest lacks ${needle}")
    endif()
  endforeach()
endif()

if(failures)
  string(JOIN "\n  " text ${failures})
  message(FATAL_ERROR "${EXE}:\n  ${text}")
endif()
string(JOIN ", " dll_text ${dlls})
message(STATUS "${EXE}: imports ${dll_text}; version ${VERSION}.0; manifest ${MANIFEST}")
