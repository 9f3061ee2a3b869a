/* libqkcore.so is assembled from the subsystem archives; this unit only gives the target a source.
 */
