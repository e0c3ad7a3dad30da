# Moves protoc's C++ output for store.proto from namespace zelnar::store::v1
# into zelnar_peer::store::v1, so that libprotobuf's classes and our codec's
# structs of the same names can live in one test binary. The protobuf package
# (descriptor names, wire format) stays zelnar.store.v1.
foreach(file ${FILES})
  file(READ ${file} text)
  string(REPLACE "namespace zelnar {" "namespace zelnar_peer {" text "${text}")
  string(REPLACE "::zelnar::store::v1" "::zelnar_peer::store::v1" text "${text}")
  file(WRITE ${file} "${text}")
endforeach()
