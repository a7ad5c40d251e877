# Archives for the upgrade tests are made with the off-board builder.
add_dependencies(test_upgrade zelk-romtool)
