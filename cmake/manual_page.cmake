# Run with cmake -P at build time: copies the manual page IN to OUT with the date of its .TH line
# set to DATE (the day of SOURCE_DATE_EPOCH, the commit's time), so that the packaged page carries
# the date of the tree it was built from.
file(READ ${IN} page)
string(REGEX REPLACE "(\n\\.TH [^ ]+ [^ ]+ )\"[^\"]*\"" "\\1\"${DATE}\"" dated "\n${page}")
string(SUBSTRING "${dated}" 1 -1 dated)
if(dated STREQUAL page AND NOT page MATCHES "\\.TH [^ ]+ [^ ]+ \"${DATE}\"")
  message(FATAL_ERROR "${IN}: no .TH line with a quoted date")
endif()
file(WRITE ${OUT} "${dated}")
