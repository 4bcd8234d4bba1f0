"""tessera.__whitelist: a dead-code checker's name list (vulture's form): names
that look unused but are part of the package's surface. module.cpp runs it
only when someone imports it, and then it fails on `_`, as a file of such
names does.
"""

_._read_timeout
_.post
_.put
_.delete
_.is_connected
_._read_timeout
_.route
_.add_handler
HttpSerializerError
_.header_items
_.on_message_begin
_.on_method
_.on_url
_.on_version
_.on_header
_.on_body
_.on_message_begin
_.on_version
_.on_status_code
_.on_reason_phrase
_.on_header
_.on_body
