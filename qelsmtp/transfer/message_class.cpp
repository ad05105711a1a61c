// CMessage and CEmail as host classes: their fields as properties and the composition
// methods, under the names host code and the mail object call them by.
#include "host/builder.h"
#include "transfer/host_binding.h"
#include "transfer/message.h"

namespace qel {

namespace {

host::Register gMessageClasses([] {
  host::ClassDef<CMessage> m("CMessage");
  TextProperty(m, "FromName", &CMessage::FromName);
  TextProperty(m, "FromAddress", &CMessage::FromAddress);
  TextProperty(m, "ReplyTo", &CMessage::ReplyTo);
  TextProperty(m, "Subject", &CMessage::Subject);
  TextProperty(m, "ReturnReceipt", &CMessage::ReturnReceipt);
  TextProperty(m, "Cargo", &CMessage::Cargo);
  TextProperty(m, "Boundary", &CMessage::Boundary);
  TextProperty(m, "SubBoundary", &CMessage::SubBoundary);
  TextProperty(m, "TimeStamp", &CMessage::TimeStamp);
  TextProperty(m, "MessageId", &CMessage::MessageId);
  m.Method("ResetBoundaries", &CMessage::ResetBoundaries).Method("SetMailTime", &CMessage::SetMailTime);

  host::ClassDef<CEmail> e("CEmail", "CMessage");
  TextProperty(e, "cRaw", &CEmail::cRaw);
  TextProperty(e, "cText", &CEmail::cText);
  TextProperty(e, "cHTML", &CEmail::cHTML);
  TextProperty(e, "cDestList", &CEmail::cDestList);
  TextProperty(e, "cCCList", &CEmail::cCCList);
  TextProperty(e, "cBCCList", &CEmail::cBCCList);
  TextProperty(e, "Charset", &CEmail::Charset);
  auto list = [&e](std::string_view name, std::vector<std::string> CEmail::*pm) {
    e.Access(name, [pm](CEmail& o) { return ToHostArray(o.*pm); });
    e.Assign(name, [pm](CEmail& o, const host::Usual& v) {
      if (v.IsString())
        o.*pm = CEmail::ListFromText(std::string(v.GetString()));
      else if (v.IsArray())
        o.*pm = FromHostArray(v.GetArray());
      return ToHostArray(o.*pm);
    });
  };
  list("DestList", &CEmail::DestList);
  list("CCList", &CEmail::CCList);
  list("BCCList", &CEmail::BCCList);
  e.Access("aAttachments", [](CEmail& o) { return ToHostArray(o.aAttachments); });
  e.Access("aAttachHeaders", [](CEmail& o) { return ToHostArray(o.aAttachHeaders); });
  e.Init([](CEmail&) {})
      .Method("EncodeEmail", [](CEmail& o) { return host::Ref<CEmail>(&o.EncodeEmail()); })
      .Method("EncodeHeader", &CEmail::EncodeHeader)
      .Method("EncodeBody", &CEmail::EncodeBody)
      .Method("EncodeAttachment", &CEmail::EncodeAttachment);
});

}  // namespace

}  // namespace qel
