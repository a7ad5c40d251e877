# The watchdog row test (watchdog_row_test.cpp) puts a handler of its own
# behind one "watchdog off" row of the dispatch table, by its linker name.
target_link_options(test_core PRIVATE "LINKER:--wrap=_Z18qorm_delete_all_sgh")
