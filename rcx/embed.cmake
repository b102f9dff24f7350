# cmake -DIMAGE=scan.rcx -DOUT=ScanImage.cpp -P embed.cmake: the image's bytes as an array.
file(READ ${IMAGE} hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n    " bytes "${bytes}")
file(WRITE ${OUT}.tmp
  "// Generated from ${IMAGE} by rcx/embed.cmake.\n"
  "#include \"ScanImage.h\"\n\n"
  "namespace {\nconst std::uint8_t image[${size}] = {\n    ${bytes}\n};\n}\n\n"
  "std::vector<std::uint8_t> scanProgramImage()\n{\n    return {std::begin(image), std::end(image)};\n}\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
