// The scripted conversations. Each record's people are cast keys ("me" is the
// owner); the words are the senders' own.

#include "orvel_core/data/conversations.hpp"

namespace orvel_core::data::conversations {
namespace {

using K = std::string_view;

// ---- Recipient lists -------------------------------------------------------
constexpr K TO_ME_LUIS[] = {"me", "luis"};
constexpr K TO_ME_AIKO_LUIS[] = {"me", "aiko", "luis"};
constexpr K TO_ME_CHLOE_SOFIA[] = {"me", "chloe", "sofia"};
constexpr K TO_CLARA[] = {"clara"};
constexpr K TO_ME_PRIYA[] = {"me", "priya"};
constexpr K CC_KARL[] = {"karl"};
constexpr K CC_PRIYA[] = {"priya"};

// ---- Labels ----------------------------------------------------------------
constexpr K CLIENTS[] = {"clients"};
constexpr K FAMILY[] = {"family"};
constexpr K HOME[] = {"home"};
constexpr K INVOICES[] = {"invoices"};
constexpr K TRAVEL[] = {"travel"};

// ---- Files -----------------------------------------------------------------
constexpr File F_EMPTY_STATES[] = {{"notebook-empty-states.pdf", 2400}};
constexpr File F_MENU_BOARD[] = {{"menu-board-v2.png", 1600}};
constexpr File F_CONSENT[] = {{"trip-consent-form.pdf", 180}};
constexpr File F_ROLLOUT[] = {{"harbor-rollout-plan.xlsx", 88}};
constexpr File F_MEMBERS[] = {{"members-2027.xlsx", 64}};
constexpr File F_LOGS[] = {{"support-logs-4.12.zip", 1300}};
constexpr File F_PROOF[] = {{"proof-copper-kettle.pdf", 5200}};
constexpr File F_LATENCY[] = {{"sync-latency-october.csv", 412}};
constexpr File F_MERGE_NOTE[] = {{"merge-approach-note.pdf", 210}};
constexpr File F_WEDDING[] = {{"lake.jpg", 3800}, {"dancing.jpg", 2900}, {"cake.jpg", 2100}};
constexpr File F_INVOICE[] = {{"invoice-2026-031.pdf", 96}};
constexpr File F_RENEWAL[] = {{"renewal-quote.pdf", 240}};
constexpr File F_WINTER[] = {{"winter-plan.pdf", 320}};
constexpr File F_SHOPFRONT[] = {
    {"IMG_2041.jpeg", 124}, {"IMG_2042.jpeg", 155}, {"IMG_2043.jpeg", 136}, {"IMG_2047.jpeg", 99}};
constexpr File F_TEST_BOARD[] = {{"test-board.jpg", 820}};

// ---- Gaps of the two longer exchanges --------------------------------------
constexpr double G_SIGN[] = {3.2, 1.6, 0.05, 0.9, 17.5};
constexpr double G_PRINT[] = {5, 3, 20, 2, 16, 1.5, 18, 4, 2};

// ---- Messages, one array per conversation ------------------------------------

constexpr Msg M01[] = {
    {.from = "theo",
     .body = "The forecast has cleared up for Sunday afternoon. Shall we take the kids to the "
             "lake and bring the kite? I can pack a picnic if you pick up bread on the way "
             "back from the river."},
};

constexpr Msg M02[] = {
    {.from = "jonas", .body = "Thai place or the new ramen counter? I can do 12:30."},
};

constexpr Msg M03[] = {
    {.from = "priya",
     .body = "Hi Maren,\n\nThe Q1 planning doc is shared with you now. Could you fill in the "
             "sync section by Wednesday? Half a page is plenty: what we ship, what we drop, "
             "and the one risk that keeps you up at night.\n\nThanks,\nPriya"},
};

constexpr Msg M04[] = {
    {.from = "jonas",
     .to = TO_ME_LUIS,
     .body = "The offline sync test failed again on main, third time this week. It passes "
             "locally every time. I think the retry timer races the mock server's shutdown. "
             "Has either of you seen this before?"},
    {.from = "luis",
     .body = "Yes, I hit it last month. The mock server closes its socket before the last "
             "ack is flushed, so the client retries into nothing. I had a patch that waits "
             "for the drain; I can dig it out this afternoon."},
    {.from = "jonas",
     .body = "That would be great, thanks. I'll mark the test as flaky until your patch "
             "lands so it stops blocking merges."},
};

constexpr Msg M05[] = {
    {.from = "sofia",
     .body = "Are you free on Saturday? The market is back in the square and I'd love a "
             "slow morning with coffee and too many pastries."},
    {.from = "me",
     .body = "Yes please! I have the kids until eleven, so could we say half past? I'll "
             "meet you by the fountain."},
    {.from = "sofia", .body = "Half eleven works. I'll grab us a table at the corner café."},
    {.from = "sofia",
     .body = "Oh, and bring the tote bag you borrowed from me in the summer if you remember. "
             "No rush if not!"},
};

constexpr Msg M06[] = {
    {.from = "theo",
     .body = "Juno's party is on Saturday from two until four at the soft play place. Ella "
             "really wants to go. Can you pick up a present this week? She says Juno loves "
             "anything with dinosaurs."},
    {.from = "me",
     .body = "I'll get something on Thursday after work. Maybe the dinosaur puzzle from the "
             "toy shop on Mill Lane? Can you do the drop-off? I'm at the market with Sofia in "
             "the morning."},
    {.from = "theo", .body = "Perfect, the puzzle it is. I'll take her and stay for the cake."},
};

constexpr Msg M07[] = {
    {.from = "aiko",
     .body = "Hi Maren,\n\nHere are the new empty states for the notebook view: an empty "
             "notebook, a search with no results, and the offline state. The illustrations "
             "are placeholders for now.\n\nWould love your thoughts before I hand them over "
             "on Thursday.",
     .files = F_EMPTY_STATES},
    {.from = "me",
     .body = "These are lovely. The offline one is the clearest we've had. Two small "
             "things: could the search state suggest clearing filters, and can we drop the "
             "second button on the empty notebook? One action is enough there."},
    {.from = "aiko",
     .body = "Good calls, both. I'll update the search copy and remove the second button. "
             "New version by tomorrow morning."},
};

constexpr Msg M08[] = {
    {.from = "nina",
     .body = "Hi Maren,\n\nThe new menu boards look wonderful in the mock-up, thank you! One "
             "request: could the prices be a little larger? Our regulars squint at them from "
             "the queue.\n\nI've attached a photo of the wall so you can see the light in the "
             "morning.\n\nNina",
     .files = F_MENU_BOARD},
};

constexpr Msg M09[] = {
    {.from = "ben",
     .body = "The gym is doing a two-for-one on annual memberships until the end of the "
             "month. Want to go halves? It works out at about £30 a month each, and we'd "
             "finally stop paying for day passes."},
};

constexpr Msg M10[] = {
    {.from = "priya",
     .to = TO_ME_AIKO_LUIS,
     .body = "Let's review the conflict viewer design tomorrow afternoon. Aiko will walk us "
             "through the two layouts, and Luis can tell us what the merge engine can "
             "support today.\n\nPlease skim the prototype beforehand.",
     .invite = Meeting{.title = "Conflict viewer design review",
                       .location = "Room 2 and video call",
                       .day = 1,
                       .minutes = 60,
                       .hour = 14,
                       .minute = 0}},
};

constexpr Msg M11[] = {
    {.from = "oliver",
     .cc = CC_KARL,
     .body = "Crew list for Sunday's outing:\n\nEight: Anna, Ravi, Joe, Kit, Priti, Sam, "
             "Hugo, Mel. Cox: Lou.\nFour: Dan, Ilse, Finn, Bea.\n\nMeet at the boathouse at "
             "7:15 for a 7:30 launch. Please let me know by Friday if you can't make it."},
};

constexpr Msg M12[] = {
    {.from = "luis",
     .body = "Reminder that we freeze 4.13 on Monday. If you have anything that needs to go "
             "in, get it reviewed by Friday.\n\nRelease notes are in the usual doc. Please add "
             "a line for anything user-facing."},
};

constexpr Msg M13[] = {
    {.from = "nadia",
     .to = TO_ME_CHLOE_SOFIA,
     .body = "It's my turn to pick for December. I'm torn between a short novel for the "
             "busy weeks and the long family saga we keep putting off. Vote by Sunday! We're "
             "at mine on the 14th, I'll make mulled wine."},
    {.from = "chloe", .body = "Short novel, please. December is chaos. Happy to bring mince pies."},
};

constexpr Msg M14[] = {
    {.from = "grace",
     .body = "Hi Maren,\n\nYour laptop is due for its refresh. The new one is ready to "
             "collect from the IT desk on the second floor. Please back up anything kept "
             "outside your synced folders first, and bring the old one with its charger.\n\n"
             "We're there 9 to 5 on weekdays.\n\nGrace, IT support"},
};

constexpr Msg M15[] = {
    {.from = "linda",
     .body = "Dear parents and carers,\n\nYear 2 are visiting the science museum next week. "
             "Please sign and return the attached consent form by Friday. Children will need "
             "a packed lunch and a waterproof coat.\n\nThank you,\nThe school office",
     .files = F_CONSENT},
};

constexpr Msg M16[] = {
    {.from = "hannah",
     .body = "Hi all,\n\nThis month's all hands moves to Friday at 4pm so that the team "
             "visiting from the client can join us. There will be snacks. The invitation is "
             "attached; the old one has been cancelled.\n\nHannah",
     .invite = Meeting{.title = "All hands",
                       .location = "Main room and video call",
                       .day = 2,
                       .minutes = 60,
                       .hour = 16,
                       .minute = 0}},
};

constexpr Msg M17[] = {
    {.from = "raj",
     .body = "Hi Maren,\n\nWe'd like a new website for the shop before the spring rush: a "
             "few pages, the workshop booking form, and somewhere to show the bikes we "
             "build. Could you send a rough quote and a timeline? Happy to talk it through "
             "over coffee.\n\nCheers,\nRaj"},
};

constexpr Msg M18[] = {
    {.from = "rosa",
     .body = "Hello Maren,\n\nThis is a reminder of your check-up on Tuesday at 10:40 with "
             "Dr Malik. Please arrive five minutes early. If you need to change the time, "
             "reply to this email or call us.\n\nRosa, front desk"},
};

constexpr Msg M19[] = {
    {.from = "ingrid",
     .body = "Hello darling,\n\nI'm starting to plan Christmas. Would you all like to come "
             "to us this year? Erik is coming on the 23rd. There's room for everyone if the "
             "children don't mind the attic."},
    {.from = "me",
     .body = "We'd love to, Mum. We can come on the 24th and stay until the 27th. Shall I "
             "bring the red cabbage and the trifle again?"},
    {.from = "ingrid",
     .body = "Wonderful! Yes to both, your trifle is the best part of the day. Dad will be "
             "so pleased."},
};

constexpr Msg M20[] = {
    {.from = "daniel",
     .cc = CC_PRIYA,
     .body = "Hi Maren,\n\nWe're planning to roll out Harbor to our field teams in March, "
             "starting with the two northern depots. I've attached the draft plan. The "
             "biggest question on our side is offline use: the drivers lose signal for "
             "hours in the valleys.\n\nCould we set up a call next week to go through it?\n\n"
             "Best,\nDaniel",
     .files = F_ROLLOUT},
};

constexpr Msg M21[] = {
    {.from = "marcus",
     .body = "Hi parents, no training this week, the pitch is being re-seeded. We're back "
             "next Wednesday at the usual time. Thanks, Marcus"},
};

constexpr Msg M22[] = {
    {.from = "rachel",
     .body = "Hi Maren,\n\nThe annual boiler service is booked for the 4th between 8am and "
             "noon. Could you confirm that someone will be home to let the engineer in?\n\n"
             "Kind regards,\nRachel"},
    {.from = "me",
     .body = "Hi Rachel, yes, I'll be working from home that day, so any time in that window "
             "is fine. Thanks for arranging it."},
};

constexpr Msg M23[] = {
    {.from = "fiona",
     .body = "Hi Maren,\n\nAttached is the members list for 2027 with the proposed "
             "subscriptions. Full membership goes up by £5, juniors stay the same. Could you "
             "put it on the agenda for the committee meeting?\n\nFiona",
     .files = F_MEMBERS},
    {.from = "me",
     .body = "Thanks Fiona, it's on the agenda as item three. I'll circulate the papers on "
             "Monday."},
};

constexpr Msg M24[] = {
    {.from = "omar",
     .body = "Hi Maren,\n\nWe've had three tickets this week about duplicate entries after "
             "syncing two devices, all on 4.12. Logs are attached. In each case the second "
             "device was offline for more than a day.\n\nCould someone on the sync team take "
             "a look?",
     .files = F_LOGS},
    {.from = "me",
     .body = "Thanks Omar. This looks like the merge bug Luis is fixing. I'll link the "
             "tickets to his issue and let you know when the fix ships."},
};

constexpr Msg M25[] = {
    {.from = "gus",
     .body = "Hi Maren,\n\nThe proof for the Copper Kettle boards is attached. Please check "
             "the colours and the prices carefully, we print from exactly this file. If it's "
             "all good, reply with an OK and we'll book the run.\n\nGus",
     .files = F_PROOF},
};

constexpr Msg M26[] = {
    {.from = "leo",
     .body = "Hello,\n\nI moved to town last month and would love to join the club. I rowed "
             "at university but haven't been in a boat for a few years. Do you take adults "
             "who are a bit rusty?\n\nLeo"},
    {.from = "me",
     .body = "Hi Leo, welcome! Absolutely. We run a refresher session on Saturday mornings "
             "at 9. Come along to the boathouse and ask for Karl, our coach. Bring layers and "
             "a water bottle."},
    {.from = "leo", .body = "Brilliant, thank you. See you on Saturday."},
};

constexpr Msg M27[] = {
    {.from = "wei",
     .body = "Hi Maren,\n\nOctober's sync latency numbers are in the attached file. The p50 "
             "is steady at 180 ms, but the p95 crept up to 1.9 seconds in the last week, "
             "mostly on large notebooks. Happy to walk through it if that's useful.\n\nWei",
     .files = F_LATENCY},
};

constexpr Msg M28[] = {
    {.from = "tom",
     .body = "Maren! Long time! I'm back in the country for a few weeks in the new year and "
             "would love to catch up. Are you still near the river? I'll buy the first round."},
};

constexpr Msg M29[] = {
    {.from = "felix",
     .body = "Dear Maren,\n\nThank you for Thursday's interview. I enjoyed our conversation "
             "about sync conflicts. I've written up the merge approach we discussed in a "
             "short note, attached, in case it's useful for the panel.\n\nBest regards,\n"
             "Felix Moreau",
     .files = F_MERGE_NOTE},
};

constexpr Msg M30[] = {
    {.from = "chloe",
     .body = "Finally sorting through the wedding photos! Here are a few of my favourites: "
             "the lake at sunset, your dad's dance moves, and the famous cake before it "
             "collapsed.",
     .files = F_WEDDING},
};

constexpr Msg M31[] = {
    {.from = "me",
     .to = TO_CLARA,
     .body = "Hi Clara,\n\nPlease find attached invoice 2026-031 for the signage concepts "
             "for the new library. Payment within 30 days would be lovely.\n\nThanks,\nMaren",
     .files = F_INVOICE},
    {.from = "clara",
     .body = "Thanks Maren, I've passed it to our accounts team. It should be paid by the "
             "end of the month."},
};

constexpr Msg M32[] = {
    {.from = "erik",
     .body = "Dad turns 70 in March. I think we should do something big: a lunch with the "
             "whole family, maybe at the hotel by the lake where they had their wedding. "
             "What do you think?"},
    {.from = "me",
     .body = "Love it. I can ask the hotel about the garden room and a set menu. Shall we "
             "keep it a surprise? Mum would never keep a secret, so maybe we tell her a "
             "week before."},
    {.from = "erik",
     .body = "Surprise, definitely. I'll start a list of people to invite and send it over. "
             "Don't tell Mum yet!"},
};

constexpr Msg M33[] = {
    {.from = "miriam",
     .body = "Dear Maren,\n\nWe've reviewed the Harbor contract and have two comments. "
             "First, the data retention clause should say 90 days after termination, not "
             "30. Second, we'd like the service levels to cover the offline sync service as "
             "well as the web app.\n\nI'd be grateful if you could confirm both with your "
             "team.\n\nKind regards,\nMiriam Stone"},
    {.from = "me",
     .body = "Dear Miriam, thank you. Both points are fine with us. I'll ask legal to send "
             "an updated draft by Friday."},
};

constexpr Msg M34[] = {
    {.from = "priya",
     .body = "Notes from today's 1:1:\n\n- You'll lead the conflict viewer work next "
             "quarter.\n- We'll find a mentor for the new hire.\n- Book your leave for "
             "February before the planning starts.\n\nShout if I missed anything."},
    {.from = "me",
     .body = "All correct, thanks. I'll book my leave this week and send a few mentor "
             "suggestions."},
};

constexpr Msg M35[] = {
    {.from = "edith",
     .html = "<div style=\"font-family:Georgia,serif;max-width:480px;padding:16px;"
             "border:1px solid #e0d6c8;border-radius:8px\">"
             "<h2 style=\"margin:0 0 8px\">Apple cake</h2>"
             "<p>Here is the recipe you asked for, love.</p>"
             "<ul><li>4 apples, peeled and sliced</li><li>150 g butter</li>"
             "<li>150 g sugar</li><li>3 eggs</li><li>200 g flour</li>"
             "<li>2 tsp baking powder</li><li>1 tsp cinnamon</li></ul>"
             "<p>Beat the butter and sugar, add the eggs, then fold in the flour. "
             "Spread in a tin, press the apples on top and bake at 180&deg;C for 45 "
             "minutes.</p><p style=\"color:#7a6a58\">Serves eight, lovely warm with "
             "cream.</p><p>Love, Edith</p></div>"},
};

constexpr Msg M36[] = {
    {.from = "theo",
     .body = "The car insurance renewal came in and it's gone up by almost £90. Quote "
             "attached. I'll ring round tomorrow unless you want to keep it as it is?",
     .files = F_RENEWAL},
    {.from = "me",
     .body = "Definitely ring round. Last year the company by the station beat it easily. "
             "Just make sure the new one still covers me as a named driver."},
};

constexpr Msg M37[] = {
    {.from = "karl",
     .body = "Hi everyone,\n\nThe winter training plan is attached: two water sessions a "
             "week while the light lasts, and ergs in the boathouse on Tuesday and Thursday "
             "evenings. Seat racing for the spring crews starts in February.\n\nKarl",
     .files = F_WINTER},
};

constexpr Msg M38[] = {
    {.from = "aiko",
     .to = TO_ME_PRIYA,
     .body = "Notes from the design review:\n\n- Go with the side-by-side layout for "
             "conflicts.\n- Test the colour coding with the accessibility group.\n- Prototype "
             "the mobile view next sprint."},
    {.from = "priya",
     .body = "Thanks Aiko, great summary. Let's keep the mobile view small, just the most "
             "common conflict first."},
};

constexpr Msg M39[] = {
    {.from = "maya",
     .body = "Weekend away! I found a cottage by the coast that sleeps four. It's free on "
             "the first or the third weekend of next month. Which works for you?"},
    {.from = "me", .body = "The third weekend! The first is my brother's birthday. So excited."},
};

constexpr Msg M40[] = {
    {.from = "sofia",
     .body = "That dal recipe: soak the lentils for an hour, fry cumin seeds, onion, garlic "
             "and ginger, add turmeric and chilli, then the lentils and water. Simmer for 30 "
             "minutes and finish with lemon and a handful of coriander. Don't skip the "
             "lemon!"},
};

constexpr Msg M41[] = {
    {.from = "ben", .body = "Thursday after work? I want to try the new overhang."},
    {.from = "me", .body = "Yes, 6:30?"},
    {.from = "ben", .body = "See you there."},
};

constexpr Msg M42[] = {
    {.from = "hannah",
     .body = "Welcome to Brightloom, Maren!\n\nWe're so glad you're joining us. On your "
             "first day, come to reception at 9:30 and I'll show you around. Your laptop "
             "will be ready, and lunch is on us.\n\nThe wiki has everything else, but just "
             "ask if you can't find something.\n\nSee you Monday!\nHannah"},
};

constexpr Msg M43[] = {
    {.from = "amelie",
     .body = "Hi Maren,\n\nWe'd love a hand-painted hanging sign for the bakery, something "
             "warm that people see from the end of the street. Maybe a loaf and our name in "
             "gold? Could you give me a quote?\n\nAmelie"},
    {.from = "me",
     .body = "Hi Amelie,\n\nWhat a lovely job. For a double-sided painted sign of about 60 "
             "by 45 cm, with gold leaf lettering and a weatherproof finish, I'd quote £850 "
             "including the bracket and fitting. I can send sketches within a week."},
    {.from = "amelie",
     .body = "That's a little more than we'd planned. Would £650 be possible if we go "
             "without the gold leaf?"},
    {.from = "amelie", .body = "Sorry, I meant £700! Still without the gold, of course."},
    {.from = "me",
     .body = "We can do £700 with painted gold lettering instead of leaf. It still catches "
             "the light nicely. I'll start on the sketches this week."},
    {.from = "amelie",
     .body = "The sign went up this morning and it looks wonderful! People keep stopping "
             "to take photos. Here are a few of the shopfront. Thank you so much, come by "
             "for a loaf on us.",
     .files = F_SHOPFRONT},
};

constexpr Msg M44[] = {
    {.from = "gus",
     .body = "Hi Maren,\n\nWe're ready to print the Copper Kettle menu boards. Before the "
             "full run we'll do a test board on the real stock so you can check the colour. "
             "Does Wednesday suit?"},
    {.from = "me", .body = "Wednesday is perfect. Please send photos in daylight if you can."},
    {.from = "gus",
     .body = "Here's the first test board. The green is a touch darker than the proof on "
             "this stock.",
     .files = F_TEST_BOARD},
    {.from = "me",
     .body = "You're right, it's too dark. Could you lift the green by about ten percent? "
             "The rest looks great."},
    {.from = "gus",
     .body = "Second test board done with the lighter green. Closer, but now it looks a "
             "little yellow next to the cream."},
    {.from = "gus",
     .body = "I tried a third board with a touch more blue in the green. I think this is "
             "the one. I'll bring it over so you can see it in the café light."},
    {.from = "me",
     .body = "Saw it at the café this morning and Nina loved it. That's the one, please go "
             "ahead with the full run."},
    {.from = "gus",
     .body = "Great, full run starts tomorrow. Twelve boards, ready by Friday afternoon."},
    {.from = "me",
     .body = "Thank you Gus. Can you deliver straight to the café? Nina will be there from "
             "seven."},
    {.from = "gus",
     .body = "All delivered and Nina's signed for them. Pleasure working with you on this "
             "one."},
};

}  // namespace

// Records in age order, newest first; the last two come in the second pass.
// clang-format off
constexpr std::array<Conv, 44> THREADS = {{
    {.account = "family", .subject = "Sunday afternoon", .messages = M01, .hours_ago = 0.3,
     .unread = true},
    {.account = "work", .subject = "Lunch?", .messages = M02, .hours_ago = 0.6, .unread = true},
    {.account = "work", .subject = "Q1 planning doc, your section", .messages = M03,
     .hours_ago = 1.2, .unread = true},
    {.account = "work", .subject = "Flaky sync test on CI", .messages = M04, .hours_ago = 2.5,
     .unread = true},
    {.account = "personal", .subject = "Saturday?", .messages = M05, .hours_ago = 3,
     .unread = true},
    {.account = "family", .subject = "Juno's party on Saturday", .messages = M06,
     .hours_ago = 4, .unread = true},
    {.account = "work", .subject = "New empty states for the notebook view", .messages = M07,
     .hours_ago = 5, .starred = true},
    {.account = "studio", .subject = "Copper Kettle menu boards", .labels = CLIENTS,
     .messages = M08, .hours_ago = 6, .unread = true, .starred = true},
    {.account = "personal", .subject = "Climbing gym membership", .messages = M09,
     .hours_ago = 8},
    {.account = "work", .subject = "Conflict viewer design review", .messages = M10,
     .hours_ago = 9, .unread = true},
    {.account = "club", .subject = "Crew list for Sunday", .messages = M11, .hours_ago = 12,
     .unread = true},
    {.account = "work", .subject = "Code freeze for 4.13", .messages = M12, .hours_ago = 16},
    {.account = "personal", .subject = "Book club: December pick", .messages = M13,
     .hours_ago = 20, .unread = true},
    {.account = "work", .subject = "Your laptop refresh", .messages = M14, .hours_ago = 26,
     .unread = true},
    {.account = "family", .subject = "Class trip consent form", .folder = "school",
     .messages = M15, .hours_ago = 28, .unread = true},
    {.account = "work", .subject = "All hands moved to Friday", .messages = M16,
     .hours_ago = 30},
    {.account = "studio", .subject = "Website quote for Wheelhouse Cycles", .messages = M17,
     .hours_ago = 32, .unread = true},
    {.account = "personal", .subject = "Your check-up on Tuesday", .messages = M18,
     .hours_ago = 36},
    {.account = "personal", .subject = "Christmas plans", .labels = FAMILY, .messages = M19,
     .hours_ago = 44, .starred = true},
    {.account = "work", .subject = "Harbor rollout: field teams in March", .folder = "harbor",
     .messages = M20, .hours_ago = 50, .unread = true, .starred = true},
    {.account = "family", .subject = "No training this week", .messages = M21,
     .hours_ago = 52},
    {.account = "personal", .subject = "Boiler service on the 4th", .labels = HOME,
     .messages = M22, .hours_ago = 60},
    {.account = "club", .subject = "Subscriptions for 2027", .folder = "committee",
     .messages = M23, .hours_ago = 70},
    {.account = "work", .subject = "Three tickets about duplicate entries", .messages = M24,
     .hours_ago = 74},
    {.account = "studio", .subject = "Proof for Copper Kettle", .messages = M25,
     .hours_ago = 76},
    {.account = "club", .subject = "Joining the club", .messages = M26, .hours_ago = 90},
    {.account = "work", .subject = "Sync latency numbers for October", .messages = M27,
     .hours_ago = 98},
    {.account = "personal", .subject = "Long time!", .messages = M28, .hours_ago = 100},
    {.account = "work", .subject = "Following up on Thursday's interview", .folder = "hiring",
     .messages = M29, .hours_ago = 120},
    {.account = "personal", .subject = "Photos from the wedding", .labels = FAMILY,
     .messages = M30, .hours_ago = 130},
    {.account = "studio", .subject = "Invoice 2026-031", .folder = "archive",
     .labels = INVOICES, .messages = M31, .hours_ago = 140},
    {.account = "personal", .subject = "Dad's 70th", .labels = FAMILY, .messages = M32,
     .hours_ago = 150, .starred = true},
    {.account = "work", .subject = "Harbor contract, two comments", .folder = "harbor",
     .messages = M33, .hours_ago = 170},
    {.account = "work", .subject = "1:1 notes", .folder = "archive", .messages = M34,
     .hours_ago = 190},
    {.account = "family", .subject = "Apple cake", .messages = M35, .hours_ago = 200},
    {.account = "family", .subject = "Car insurance renewal", .folder = "house",
     .messages = M36, .hours_ago = 220},
    {.account = "club", .subject = "Winter training plan", .messages = M37, .hours_ago = 300},
    {.account = "work", .subject = "Design review notes", .folder = "archive", .messages = M38,
     .hours_ago = 340},
    {.account = "personal", .subject = "Weekend away dates", .folder = "archive",
     .labels = TRAVEL, .messages = M39, .hours_ago = 400},
    {.account = "personal", .subject = "That dal recipe", .folder = "archive", .labels = HOME,
     .messages = M40, .hours_ago = 600},
    {.account = "personal", .subject = "Climbing on Thursday?", .folder = "archive",
     .messages = M41, .hours_ago = 700},
    {.account = "work", .subject = "Welcome to Brightloom", .folder = "archive",
     .messages = M42, .hours_ago = 1350},
    {.account = "studio", .subject = "A hanging sign for Little Loaf", .folder = "archive",
     .labels = CLIENTS, .messages = M43, .hours_ago = 0.8, .gaps = G_SIGN, .late = true},
    {.account = "studio", .subject = "Print run for the Copper Kettle menu boards",
     .folder = "archive", .labels = CLIENTS, .messages = M44, .hours_ago = 300,
     .gaps = G_PRINT, .late = true},
}};
// clang-format on

}  // namespace orvel_core::data::conversations
