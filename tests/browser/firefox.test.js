// The enrolment road in headless Firefox ESR: the same extension, installed as a temporary
// add-on, reaching the host through the manifest `morvell browser install` writes for Firefox.
'use strict';

const { test } = require('node:test');
const { FIREFOX, requireBrowser, Profile, servePage, FirefoxSession } = require('./lib/harness');
const { walkRoad } = require('./lib/road');

requireBrowser(FIREFOX);

test('a page on an allowed origin walks the enrolment road in Firefox', { timeout: 240000 }, async () => {
  const profile = new Profile();
  const server = await servePage();
  let session = null;
  try {
    profile.morvell(['browser', 'allow', server.origin]);
    session = await FirefoxSession.launch(profile);
    await walkRoad(session, profile, server);
  } finally {
    if (session) await session.close();
    await server.close();
    profile.cleanup();
  }
});
