# Copies store.proto under its own package and file name. libprotobuf's
# classes then live in zelnar_ref::store::v1 and cannot collide with our
# codec's zelnar::store::v1 types in one binary. The wire format is the same.
file(READ ${SRC} text)
string(REPLACE "package zelnar.store.v1;" "package zelnar_ref.store.v1;" text "${text}")
file(WRITE ${DST} "${text}")
