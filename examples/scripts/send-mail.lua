-- Sends a mail with an attachment through the qelSMTP automation server ("qelSMTP.server"),
-- created by ProgID and driven by name only, as any Automation client would drive it.
--   kordal run send-mail.lua HOST[:PORT] ATTACHMENT
-- The server must be registered first: kordal regsvr /path/to/libqelsmtp.so
-- Exits 0 when the server submitted the message.
local mailHost, attachment = arg[1], arg[2]
if not mailHost or not attachment then
  io.stderr:write("usage: kordal run send-mail.lua HOST[:PORT] ATTACHMENT\n")
  os.exit(2)
end

local mail = com.CreateObject("qelSMTP.server")
mail:debugme("DEMO")  -- the component logs the session to its daily log
mail.toAddress = "Bob Receiver <bob@example.test>;carol@example.test"
mail.ccaddress = "copy@example.test"
mail.bccaddress = "blind@example.test"
mail.FromAddress = "demo@example.test"
mail.FromName = "qelSMTP demo"
mail.subject = "Hello from a Lua script"
mail.TextBody = "This message was composed by qelSMTP and sent from a Lua script through COM.\r\n"
  .. "The attachment follows."
mail.HTMLBody = "<p>This message was composed by <b>qelSMTP</b> and sent from a Lua script through COM.</p>"
mail.mailHost = mailHost
mail:AddAttachment(attachment)

local result = mail:sendmail("send-mail.lua")
print(string.format("sendmail returned %s (%s)", tostring(result),
                    result == 1 and "submitted" or result == 0 and "failed" or "empty"))
com.release(mail)
os.exit(result == 1 and 0 or 1, true)
