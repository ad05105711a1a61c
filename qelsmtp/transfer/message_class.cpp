// CMessage and CEmail as host classes: their fields as properties and the composition
// methods, under the names host code and the mail object call them by.
#include "host/builder.h"
#include "transfer/host_binding.h"
#include "transfer/message.h"

namespace qel {

namespace {

// One registration builds both host classes; CEmail names "CMessage" as its parent, so the
// CMessage properties and methods defined first apply to it too.
host::Register gMessageClasses([] {
  host::ClassDef<CMessage> m("CMessage");
  m.Property("FromName", &CMessage::FromName);
  m.Property("FromAddress", &CMessage::FromAddress);
  m.Property("ReplyTo", &CMessage::ReplyTo);
  m.Property("Subject", &CMessage::Subject);
  m.Property("ReturnReceipt", &CMessage::ReturnReceipt);
  m.Property("Cargo", &CMessage::Cargo);
  // EncodeEmail calls ResetBoundaries before composing, so values set here only affect EncodeBody,
  // which takes them as the preferred texts that ChooseBoundaries may extend with "_N".
  m.Property("Boundary", &CMessage::Boundary);
  m.Property("SubBoundary", &CMessage::SubBoundary);
  // EncodeHeader overwrites TimeStamp and MessageId on every composition, so a value set here
  // lasts only until the next one.
  m.Property("TimeStamp", &CMessage::TimeStamp);
  m.Property("MessageId", &CMessage::MessageId);
  m.Method("ResetBoundaries", &CMessage::ResetBoundaries).Method("SetMailTime", &CMessage::SetMailTime);

  host::ClassDef<CEmail> e("CEmail", "CMessage");
  e.Property("cRaw", &CEmail::cRaw);
  e.Property("cText", &CEmail::cText);
  e.Property("cHTML", &CEmail::cHTML);
  e.Property("cDestList", &CEmail::cDestList);
  e.Property("cCCList", &CEmail::cCCList);
  e.Property("cBCCList", &CEmail::cBCCList);
  e.Property("Charset", &CEmail::Charset);
  // The getter copies the vector into a host array. The setter splits a string at each comma
  // (ListFromText turns "a@x, b@y" into "a@x" and "b@y"), copies an array, and leaves the list
  // unchanged for any other value. It always returns the list as it then stands.
  auto list = [&e](std::string_view name, std::vector<std::string> CEmail::*pm) {
    e.Property(
        name, [pm](CEmail& o) { return ToHostArray(o.*pm); },
        [pm](CEmail& o, const host::Usual& v) {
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
  // Read-only: only EncodeAttachment adds entries, and it keeps both arrays and the private names
  // and types in step.
  e.Access("aAttachments", [](CEmail& o) { return ToHostArray(o.aAttachments); });
  e.Access("aAttachHeaders", [](CEmail& o) { return ToHostArray(o.aAttachHeaders); });
  // EncodeEmail hands back the object itself as a host reference, so calls can be chained.
  e.Init([](CEmail&) {})
      .Method("EncodeEmail", [](CEmail& o) { return host::Ref<CEmail>(&o.EncodeEmail()); })
      .Method("EncodeHeader", &CEmail::EncodeHeader)
      .Method("EncodeBody", &CEmail::EncodeBody)
      .Method("EncodeAttachment", &CEmail::EncodeAttachment);
});

}  // namespace

}  // namespace qel
