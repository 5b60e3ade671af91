#pragma once

#include <QString>

// Held change feeds on one service process (SQLite): feeds feeds held at once over as many
// connections, from 1,000 accounts with five sessions each; prints the service's resident
// memory, how soon a change reaches the feeds held for its account, and other requests'
// latency beside them, and what one account asking 10,000 more over 50 sessions holds while
// sign-ins and note writes of it and of another go on. Returns false when it could not run.
bool runHeldFeedsBench(const QString& service, int feeds);
