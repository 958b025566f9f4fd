# Turns a binary file into a C++ array: dtb_<NAME> and dtb_<NAME>_size.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" len)
math(EXPR n "${len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," body "${hex}")
file(WRITE ${OUT} "#include <cstddef>\nextern const unsigned char dtb_${NAME}[] = {${body}};\nextern const std::size_t dtb_${NAME}_size = ${n};\n")
