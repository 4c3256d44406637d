# Moves the code soapcpp2 generated in namespace gSOAP into
# kstr::PolicyBroker::gSOAP (soapcpp2 takes one plain name only).
foreach(f gSOAPC.cpp gSOAPServer.cpp gSOAPH.h gSOAPStub.h)
  file(READ ${DIR}/${f} text)
  string(REPLACE "namespace gSOAP {" "namespace kstr { namespace PolicyBroker { namespace gSOAP {" text "${text}")
  string(REPLACE "} // namespace gSOAP" "} } } // namespace kstr::PolicyBroker::gSOAP" text "${text}")
  file(WRITE ${DIR}/${f} "${text}")
endforeach()
