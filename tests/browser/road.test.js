// The enrolment road from a page on an allowed http://127.0.0.1 origin in headless Chromium.
'use strict';

const { test } = require('node:test');
const { CHROMIUM, requireBrowser, Profile, servePage, ChromiumSession } = require('./lib/harness');
const { walkRoad } = require('./lib/road');

requireBrowser(CHROMIUM);

test('a page on an allowed origin walks the enrolment road in Chromium', { timeout: 240000 }, async () => {
  const profile = new Profile();
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await ChromiumSession.launch(profile);
    await walkRoad(session, profile, server);
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
