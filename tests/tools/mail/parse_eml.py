#!/usr/bin/env python3
"""Parses a received message with Python's e-mail package and prints JSON:
decoded headers, the HTML body and each attachment (name, type, size,
SHA-256), so that the tests check the message as a mail reader sees it."""
import email
import email.policy
import hashlib
import json
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)

out = {"headers": {}, "html": None, "attachments": [], "defects": [str(d) for d in msg.defects],
       "content_type": msg.get_content_type()}
for key in ("From", "To", "Cc", "Reply-To", "Subject", "Message-ID", "Date", "MIME-Version"):
    if key in msg:
        out["headers"][key] = str(msg[key])
if key := msg.get("Subject"):
    out["raw_subject"] = msg.get_all("Subject")
for part in msg.walk():
    if part.is_multipart():
        continue
    if part.get_content_disposition() == "attachment":
        data = part.get_payload(decode=True)
        out["attachments"].append({"filename": part.get_filename(), "type": part.get_content_type(),
                                   "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    elif part.get_content_type() == "text/html":
        out["html"] = part.get_content()
print(json.dumps(out))
