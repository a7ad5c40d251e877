target_link_libraries(test_${area} PRIVATE zelk_peer)
# The FTP download starts are seen through a seam (ftp_seam.cpp): the
# upgrade command's test notes them instead of starting a download.
target_link_options(test_callid PRIVATE "LINKER:--wrap=_Z14FTPClientStartv" "LINKER:--wrap=_Z20FTPClientPromptStartv")
