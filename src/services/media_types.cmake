# Writes the extension → media-type table of feedback attachments from the
# system's registry (Debian's media-types, /etc/mime.types), run at build
# time: cmake -DSOURCE=/etc/mime.types -DOUTPUT=<file> -P media_types.cmake
#
# Each line of the registry is a media type followed by its extensions. An
# extension listed under two types keeps the first; the table is sorted by
# extension (all lower case) for a binary search: the space between the
# extension and its type sorts below every character of an extension.
file(STRINGS "${SOURCE}" lines)
set(entries "")
set(seen "")
foreach(line IN LISTS lines)
    string(STRIP "${line}" line)
    if(line STREQUAL "" OR line MATCHES "^#")
        continue()
    endif()
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields type)
    foreach(extension IN LISTS fields)
        string(TOLOWER "${extension}" extension)
        if(NOT extension MATCHES "^[a-z0-9._+-]+$" OR NOT type MATCHES "^[A-Za-z0-9.+/_-]+$")
            continue()
        endif()
        list(FIND seen "${extension}" known)
        if(known EQUAL -1)
            list(APPEND seen "${extension}")
            list(APPEND entries "${extension} ${type}")
        endif()
    endforeach()
endforeach()
list(SORT entries)
set(body "// Generated from ${SOURCE} at build time; not kept in the sources.\n")
foreach(entry IN LISTS entries)
    string(REPLACE " " "\", \"" pair "${entry}")
    string(APPEND body "{ \"${pair}\" },\n")
endforeach()
file(WRITE "${OUTPUT}.tmp" "${body}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
