// GTK3 + WebKitGTK backend of the host.
