// Written by tools/providers/generate.py from the lists beside it; edit
// those and run the script again rather than changing this file.

#include "orvel_api/providers.hpp"

namespace orvel_api::providers {
namespace {

using provider::DiscoverySource;
using provider::Security;

constexpr std::string_view kMx0[] = {"123-reg.co.uk"};
constexpr std::string_view kDomains1[] = {"139.com"};
constexpr std::string_view kMx1[] = {"139.com"};
constexpr std::string_view kDomains2[] = {"189.cn"};
constexpr std::string_view kDomains3[] = {"online.de", "onlinehome.de", "1und1.de"};
constexpr std::string_view kMx3[] = {"kundenserver.de"};
constexpr std::string_view kDomains4[] = {"21cn.com", "21cn.net"};
constexpr std::string_view kMx4[] = {"21cn.com"};
constexpr std::string_view kMx5[] = {"263.net"};
constexpr std::string_view kDomains6[] = {"a1.net", "aon.at"};
constexpr std::string_view kDomains7[] = {"aa.net.uk", "aaisp.net"};
constexpr std::string_view kMx7[] = {"aa.net.uk"};
constexpr std::string_view kDomains8[] = {"abv.bg", "gyuvetch.bg"};
constexpr std::string_view kMx8[] = {"abv.bg"};
constexpr std::string_view kMx9[] = {"acens.net"};
constexpr std::string_view kDomains10[] = {"afrihost.co.za"};
constexpr std::string_view kMx11[] = {"qiye.aliyun.com"};
constexpr std::string_view kDomains12[] = {"alice.it", "tim.it"};
constexpr std::string_view kMx12[] = {"alice.it"};
constexpr std::string_view kDomains13[] = {"aliyun.com"};
constexpr std::string_view kMx13[] = {"mxhz.aliyun.com"};
constexpr std::string_view kDomains14[] = {"zoomtown.com", "fuse.net", "cinci.rr.com"};
constexpr std::string_view kMx14[] = {"synacor.com"};
constexpr std::string_view kDomains15[] = {"altibox.no"};
constexpr std::string_view kMx16[] = {"inbound-smtp.eu-west-1.amazonaws.com"};
constexpr std::string_view kMx17[] = {"inbound-smtp.us-east-1.amazonaws.com"};
constexpr std::string_view kMx18[] = {"inbound-smtp.us-west-2.amazonaws.com"};
constexpr std::string_view kDomains19[] = {"aol.com", "aim.com", "aol.co.uk", "aol.de", "aol.fr", "aol.it", "aol.es", "aol.jp", "aol.com.au", "aol.com.br", "aol.nl", "aol.se", "aol.ca", "love.com", "games.com", "wow.com", "ygm.com", "aol.at", "aol.be", "aol.ch", "aol.cl", "aol.co.nz", "aol.in", "aol.com.mx", "aol.com.ar", "aol.ie", "aol.dk", "aol.fi", "aol.no", "aol.pl", "aol.ru", "aol.tw"};
constexpr std::string_view kMx19[] = {"yahoodns.net", "aol.com"};
constexpr std::string_view kDomains20[] = {"arcor.de"};
constexpr std::string_view kMx20[] = {"arcor.de"};
constexpr std::string_view kDomains21[] = {"zoominternet.net"};
constexpr std::string_view kMx21[] = {"synacor.com"};
constexpr std::string_view kMx22[] = {"servidor-correo.net"};
constexpr std::string_view kDomains23[] = {"aruba.it"};
constexpr std::string_view kMx23[] = {"aruba.it"};
constexpr std::string_view kDomains24[] = {"pec.it", "arubapec.it"};
constexpr std::string_view kDomains25[] = {"astound.net", "wave.com", "wavecable.com"};
constexpr std::string_view kMx25[] = {"astound.net"};
constexpr std::string_view kDomains26[] = {"atlas.cz", "atlas.sk"};
constexpr std::string_view kMx26[] = {"atlas.cz"};
constexpr std::string_view kDomains27[] = {"atomicmail.io"};
constexpr std::string_view kDomains28[] = {"att.net", "sbcglobal.net", "bellsouth.net", "pacbell.net", "swbell.net", "ameritech.net", "flash.net", "nvbell.net", "prodigy.net", "snet.net", "wans.net"};
constexpr std::string_view kMx28[] = {"yahoodns.net", "att.net"};
constexpr std::string_view kDomains29[] = {"au.com", "ezweb.ne.jp"};
constexpr std::string_view kMx29[] = {"au.com"};
constexpr std::string_view kDomains30[] = {"aussiebb.com.au"};
constexpr std::string_view kMx30[] = {"aussiebb.com.au"};
constexpr std::string_view kDomains31[] = {"autistici.org", "inventati.org", "bastardi.net", "insiberia.net", "onenetbeyond.org"};
constexpr std::string_view kDomains32[] = {"azet.sk"};
constexpr std::string_view kMx32[] = {"azet.sk"};
constexpr std::string_view kDomains33[] = {"bahnhof.se"};
constexpr std::string_view kDomains34[] = {"batelco.com.bh"};
constexpr std::string_view kMx34[] = {"batelco.com.bh"};
constexpr std::string_view kDomains35[] = {"bell.net", "sympatico.ca", "bellnet.ca"};
constexpr std::string_view kMx35[] = {"bell.net", "sympatico.ca"};
constexpr std::string_view kDomains36[] = {"mymts.net", "mts.net"};
constexpr std::string_view kMx36[] = {"cloudfilter.net"};
constexpr std::string_view kDomains37[] = {"biglobe.ne.jp"};
constexpr std::string_view kDomains38[] = {"bigmir.net"};
constexpr std::string_view kMx38[] = {"bigmir.net"};
constexpr std::string_view kDomains39[] = {"bluewin.ch", "bluemail.ch", "swissonline.ch"};
constexpr std::string_view kMx39[] = {"bluewin.ch"};
constexpr std::string_view kDomains40[] = {"bol.com.br"};
constexpr std::string_view kDomains41[] = {"bbox.fr"};
constexpr std::string_view kMx41[] = {"bbox.fr"};
constexpr std::string_view kMx42[] = {"bredband2.com"};
constexpr std::string_view kDomains43[] = {"broadpark.no"};
constexpr std::string_view kMx43[] = {"broadpark.no"};
constexpr std::string_view kDomains44[] = {"bsnl.in", "sancharnet.in"};
constexpr std::string_view kDomains45[] = {"btinternet.com", "btopenworld.com", "talk21.com", "btconnect.com", "btclick.com", "btopenworld.co.uk"};
constexpr std::string_view kMx45[] = {"cpcloud.co.uk", "btinternet.com"};
constexpr std::string_view kDomains46[] = {"buckeye-access.com", "bex.net"};
constexpr std::string_view kMx46[] = {"synacor.com"};
constexpr std::string_view kDomains47[] = {"centrum.cz", "centrum.sk"};
constexpr std::string_view kMx47[] = {"centrum.cz"};
constexpr std::string_view kDomains48[] = {"centurylink.net", "embarqmail.com", "q.com", "qwestoffice.net", "qwest.net", "uswest.net", "embarq.com", "centurytel.net", "clearwire.net"};
constexpr std::string_view kMx48[] = {"centurylink.net", "centurylink.com"};
constexpr std::string_view kDomains49[] = {"citromail.hu"};
constexpr std::string_view kMx49[] = {"citromail.hu"};
constexpr std::string_view kDomains50[] = {"cogeco.ca", "cgocable.ca"};
constexpr std::string_view kMx50[] = {"cogeco.ca"};
constexpr std::string_view kDomains51[] = {"cogeco.net"};
constexpr std::string_view kMx51[] = {"cogeco.ca"};
constexpr std::string_view kMx52[] = {"mailprotect.be", "antispamcloud.com"};
constexpr std::string_view kDomains53[] = {"comcast.net", "xfinity.com"};
constexpr std::string_view kDomains54[] = {"cs.com", "compuserve.com"};
constexpr std::string_view kMx54[] = {"yahoodns.net"};
constexpr std::string_view kDomains55[] = {"countermail.com"};
constexpr std::string_view kMx55[] = {"countermail.com"};
constexpr std::string_view kDomains56[] = {"cox.net"};
constexpr std::string_view kMx56[] = {"cloudfilter.net"};
constexpr std::string_view kDomains57[] = {"datamail.in"};
constexpr std::string_view kMx57[] = {"datamail.in"};
constexpr std::string_view kDomains58[] = {"hanmail.net", "daum.net"};
constexpr std::string_view kDomains59[] = {"delta.nl"};
constexpr std::string_view kMx59[] = {"delta.nl"};
constexpr std::string_view kDomains60[] = {"digimail.ro", "rdslink.ro"};
constexpr std::string_view kDomains61[] = {"dir.bg"};
constexpr std::string_view kMx61[] = {"dir.bg"};
constexpr std::string_view kDomains62[] = {"dismail.de"};
constexpr std::string_view kMx62[] = {"dismail.de"};
constexpr std::string_view kDomains63[] = {"disroot.org"};
constexpr std::string_view kDomains64[] = {"dnainternet.net", "dnainternet.fi", "kolumbus.fi"};
constexpr std::string_view kMx64[] = {"dnainternet.net"};
constexpr std::string_view kDomains65[] = {"docomo.ne.jp"};
constexpr std::string_view kMx65[] = {"docomo.ne.jp"};
constexpr std::string_view kDomains66[] = {"dodo.com.au"};
constexpr std::string_view kMx67[] = {"ispgateway.de"};
constexpr std::string_view kMx68[] = {"domeneshop.no"};
constexpr std::string_view kMx69[] = {"dreamhost.com"};
constexpr std::string_view kMx70[] = {"dynadot.com"};
constexpr std::string_view kDomains71[] = {"earthlink.net", "mindspring.com", "ix.netcom.com", "peoplepc.com", "netcom.com", "earthlink.com"};
constexpr std::string_view kMx71[] = {"earthlink.net"};
constexpr std::string_view kDomains72[] = {"eastlink.ca"};
constexpr std::string_view kMx72[] = {"cloudfilter.net"};
constexpr std::string_view kDomains73[] = {"edpnet.be", "edpnet.net"};
constexpr std::string_view kMx73[] = {"edpnet.be"};
constexpr std::string_view kDomains74[] = {"eircom.net", "eir.ie"};
constexpr std::string_view kDomains75[] = {"elisanet.fi", "saunalahti.fi", "pp.inet.fi"};
constexpr std::string_view kMx75[] = {"elisa.fi", "saunalahti.fi"};
constexpr std::string_view kDomains76[] = {"email.it"};
constexpr std::string_view kMx76[] = {"email.it"};
constexpr std::string_view kDomains77[] = {"eim.ae", "emirates.net.ae"};
constexpr std::string_view kMx77[] = {"eim.ae"};
constexpr std::string_view kDomains78[] = {"euskaltel.net"};
constexpr std::string_view kDomains79[] = {"ewetel.net", "ewe.net"};
constexpr std::string_view kMx79[] = {"ewetel.net"};
constexpr std::string_view kDomains80[] = {"excite.com", "myway.com"};
constexpr std::string_view kMx80[] = {"excite.com"};
constexpr std::string_view kDomains81[] = {"fastmail.com", "fastmail.fm", "fastmail.net", "fastmail.org", "fastmail.us", "fastmail.co.uk", "fastmail.cn", "fastmail.de", "fastmail.es", "fastmail.in", "fastmail.jp", "fastmail.to", "fastmail.se", "fastmail.ca", "fastmail.com.au", "eml.cc", "fmail.co.uk", "sent.com", "imap.cc", "mailc.net", "mailbolt.com", "ftml.net"};
constexpr std::string_view kMx81[] = {"messagingengine.com", "fastmail.com"};
constexpr std::string_view kDomains82[] = {"fastwebnet.it", "fastweb.it"};
constexpr std::string_view kDomains83[] = {"force9.co.uk", "f9.co.uk"};
constexpr std::string_view kMx83[] = {"force9.net"};
constexpr std::string_view kMx84[] = {"forwardemail.net"};
constexpr std::string_view kDomains85[] = {"free.fr", "freesbee.fr", "libertysurf.fr", "aliceadsl.fr"};
constexpr std::string_view kMx85[] = {"free.fr", "proxad.net"};
constexpr std::string_view kDomains86[] = {"freedom.nl"};
constexpr std::string_view kMx86[] = {"freedom.nl"};
constexpr std::string_view kDomains87[] = {"freemail.hu"};
constexpr std::string_view kDomains88[] = {"freenet.de"};
constexpr std::string_view kMx88[] = {"freenet.de"};
constexpr std::string_view kDomains89[] = {"freenetname.co.uk"};
constexpr std::string_view kDomains90[] = {"frontier.com", "frontiernet.net", "citlink.net", "epix.net"};
constexpr std::string_view kMx90[] = {"yahoodns.net"};
constexpr std::string_view kMx91[] = {"gandi.net"};
constexpr std::string_view kDomains92[] = {"gazeta.pl"};
constexpr std::string_view kMx92[] = {"gazeta.pl"};
constexpr std::string_view kDomains93[] = {"gci.net"};
constexpr std::string_view kMx93[] = {"gci.net"};
constexpr std::string_view kDomains94[] = {"globalnet.co.uk"};
constexpr std::string_view kDomains95[] = {"globo.com", "globomail.com"};
constexpr std::string_view kMx95[] = {"globo.com"};
constexpr std::string_view kDomains96[] = {"gmail.com", "googlemail.com"};
constexpr std::string_view kDomains97[] = {"gmx.net", "gmx.de", "gmx.at", "gmx.ch", "gmx.li", "gmx.eu", "gmx.info", "gmx.biz", "gmx.org"};
constexpr std::string_view kMx97[] = {"gmx.net"};
constexpr std::string_view kDomains98[] = {"gmx.com", "gmx.us", "gmx.co.uk", "gmx.fr", "gmx.es", "gmx.it", "gmx.ca", "gmx.com.au", "gmx.com.br", "gmx.tm", "gmx.cn"};
constexpr std::string_view kMx98[] = {"gmx.net"};
constexpr std::string_view kDomains99[] = {"goo.jp", "mail.goo.ne.jp"};
constexpr std::string_view kMx99[] = {"goo.ne.jp"};
constexpr std::string_view kMx100[] = {"google.com", "googlemail.com"};
constexpr std::string_view kDomains101[] = {"grandecom.net"};
constexpr std::string_view kDomains102[] = {"green.ch", "greenmail.ch"};
constexpr std::string_view kMx102[] = {"green.ch"};
constexpr std::string_view kMx103[] = {"mx.green.ch"};
constexpr std::string_view kDomains104[] = {"hawaiiantel.net", "hawaii.rr.com"};
constexpr std::string_view kMx104[] = {"synacor.com"};
constexpr std::string_view kMx105[] = {"hostingplatform.com", "antispamcloud.com"};
constexpr std::string_view kMx106[] = {"your-server.de"};
constexpr std::string_view kDomains107[] = {"hey.com"};
constexpr std::string_view kMx107[] = {"hey.com"};
constexpr std::string_view kDomains108[] = {"ms1.hinet.net", "ms2.hinet.net", "ms3.hinet.net", "ms4.hinet.net", "ms5.hinet.net", "ms6.hinet.net", "ms7.hinet.net", "ms8.hinet.net", "ms9.hinet.net"};
constexpr std::string_view kDomains109[] = {"hispeed.ch"};
constexpr std::string_view kMx109[] = {"hispeed.ch"};
constexpr std::string_view kDomains110[] = {"hkbn.net"};
constexpr std::string_view kMx110[] = {"hkbn.net"};
constexpr std::string_view kMx111[] = {"hostinger.com"};
constexpr std::string_view kMx112[] = {"mail.hostpoint.ch"};
constexpr std::string_view kDomains113[] = {"hughes.net"};
constexpr std::string_view kDomains114[] = {"hushmail.com", "hush.com", "hushmail.me", "hush.ai", "mac.hush.com"};
constexpr std::string_view kMx114[] = {"hushmail.com"};
constexpr std::string_view kDomains115[] = {"i.ua", "email.ua"};
constexpr std::string_view kMx115[] = {"i.ua"};
constexpr std::string_view kDomains116[] = {"icloud.com", "me.com", "mac.com"};
constexpr std::string_view kDomains117[] = {"ig.com.br", "igbr.com.br"};
constexpr std::string_view kMx117[] = {"ig.com.br"};
constexpr std::string_view kDomains118[] = {"iinet.net.au", "ozemail.com.au"};
constexpr std::string_view kDomains119[] = {"inbox.lt"};
constexpr std::string_view kMx119[] = {"inbox.lt"};
constexpr std::string_view kDomains120[] = {"inbox.lv"};
constexpr std::string_view kMx120[] = {"inbox.lv"};
constexpr std::string_view kDomains121[] = {"indamail.hu"};
constexpr std::string_view kDomains122[] = {"ik.me", "etik.com", "ikmail.com"};
constexpr std::string_view kMx122[] = {"infomaniak.ch"};
constexpr std::string_view kMx123[] = {"infomaniak.ch", "ikmail.net"};
constexpr std::string_view kMx124[] = {"init7.net"};
constexpr std::string_view kDomains125[] = {"interia.pl", "interia.eu", "interia.com", "poczta.fm", "intmail.pl", "adresik.net", "vip.interia.pl"};
constexpr std::string_view kMx125[] = {"interia.pl"};
constexpr std::string_view kDomains126[] = {"internode.on.net"};
constexpr std::string_view kMx126[] = {"internode.on.net"};
constexpr std::string_view kMx127[] = {"ionos.com", "kundenserver.de"};
constexpr std::string_view kDomains128[] = {"iprimus.com.au"};
constexpr std::string_view kDomains129[] = {"jaring.my"};
constexpr std::string_view kMx129[] = {"jaring.my"};
constexpr std::string_view kDomains130[] = {"zaq.ne.jp", "jcom.home.ne.jp", "jcom.zaq.ne.jp"};
constexpr std::string_view kMx130[] = {"zaq.ne.jp"};
constexpr std::string_view kDomains131[] = {"jubii.dk"};
constexpr std::string_view kDomains132[] = {"juno.com"};
constexpr std::string_view kMx132[] = {"juno.com"};
constexpr std::string_view kDomains133[] = {"kabelplus.at"};
constexpr std::string_view kMx133[] = {"kabelplus.at"};
constexpr std::string_view kDomains134[] = {"kakao.com"};
constexpr std::string_view kDomains135[] = {"katamail.com"};
constexpr std::string_view kMx135[] = {"katamail.com"};
constexpr std::string_view kDomains136[] = {"karoo.co.uk"};
constexpr std::string_view kMx136[] = {"karoo.co.uk"};
constexpr std::string_view kMx137[] = {"kinghost.net"};
constexpr std::string_view kDomains138[] = {"kolabnow.com", "mykolab.com", "kolab.com", "attorneymail.ch"};
constexpr std::string_view kDomains139[] = {"kpnmail.nl", "kpnplanet.nl", "planet.nl", "hetnet.nl", "home.nl", "wxs.nl"};
constexpr std::string_view kMx139[] = {"kpnmail.nl", "kpn.com"};
constexpr std::string_view kDomains140[] = {"laposte.net"};
constexpr std::string_view kMx140[] = {"laposte.net"};
constexpr std::string_view kMx141[] = {"lcn.com"};
constexpr std::string_view kDomains142[] = {"libero.it", "inwind.it", "iol.it", "blu.it", "giallo.it"};
constexpr std::string_view kMx142[] = {"libero.it", "italiaonline.it"};
constexpr std::string_view kDomains143[] = {"librem.one"};
constexpr std::string_view kMx143[] = {"librem.one"};
constexpr std::string_view kMx144[] = {"loopia.se"};
constexpr std::string_view kDomains145[] = {"luukku.com"};
constexpr std::string_view kDomains146[] = {"lycos.com"};
constexpr std::string_view kMx146[] = {"lycos.com"};
constexpr std::string_view kDomains147[] = {"mnet-online.de"};
constexpr std::string_view kDomains148[] = {"madasafish.com"};
constexpr std::string_view kMx148[] = {"madasafish.com"};
constexpr std::string_view kDomains149[] = {"chello.at", "magenta.at", "upcmail.at"};
constexpr std::string_view kMx149[] = {"magenta.at"};
constexpr std::string_view kDomains150[] = {"mail.bg"};
constexpr std::string_view kDomains151[] = {"mail.com", "email.com", "usa.com", "consultant.com", "myself.com", "post.com", "europe.com", "engineer.com", "asia.com", "iname.com", "writeme.com", "dr.com", "cheerful.com", "accountant.com", "techie.com", "linuxmail.org", "lawyer.com", "uymail.com", "contractor.net", "programmer.net", "activist.com", "adexec.com", "africamail.com", "aircraftmail.com", "allergist.com", "alumni.com", "alumnidirector.com", "angelic.com", "archaeologist.com", "arcticmail.com", "artlover.com", "asia-mail.com", "atheist.com", "australiamail.com", "bartender.net", "berlin.com", "bicycling.com", "bikerider.com", "birdlover.com", "blader.com", "boardermail.com", "brazilmail.com", "brew-master.com", "brew-meister.com", "bsdmail.com", "californiamail.com", "cash4u.com", "catlover.com", "chemist.com", "chinamail.com", "clerk.com", "clubmember.org", "collector.org", "columnist.com", "comic.com", "computer4u.com", "counsellor.com", "count.com", "cutey.com", "cyber-wizard.com", "cyberdude.com", "cybergal.com", "cyberservices.com", "dallasmail.com", "dbzmail.com", "deliveryman.com", "diplomats.com", "disciples.com", "doctor.com", "doglover.com", "doramail.com", "dublin.com", "earthling.net", "elvisfan.com", "englandmail.com", "europemail.com", "execs.com", "fan.com", "feelings.com", "financier.com", "fireman.net", "footballer.com", "gardener.com", "geologist.com", "germanymail.com", "graduate.org", "graphic-designer.com", "hackermail.com", "hairdresser.net", "hilarious.com", "hockeymail.com", "homemail.com", "hot-shot.com", "hour.com", "humanoid.net", "innocent.com", "inorbit.com", "instruction.com", "instructor.net", "insurer.com", "irelandmail.com", "italymail.com", "japan.com", "journalist.com", "keromail.com", "kittymail.com", "koreamail.com", "kissfans.com", "lovecat.com", "marchmail.com", "mexicomail.com", "minister.com", "moscowmail.com", "munich.com", "musician.org", "muslim.com", "null.net", "nycmail.com", "oath.com", "optician.com", "pacificwest.com", "petlover.com", "photographer.net", "playful.com", "poetic.com", "politician.com", "popstar.com", "presidency.com", "priest.com", "protestant.com", "publicist.com", "qualityservice.com", "radiologist.net", "ravemail.com", "realtyagent.com", "reborn.com", "reggaefan.com", "religious.com", "repairman.com", "representative.com", "rescueteam.com", "revenue.com", "rocketship.com"};
constexpr std::string_view kMx151[] = {"mail.com"};
constexpr std::string_view kDomains152[] = {"mail.de"};
constexpr std::string_view kMx152[] = {"mail.de"};
constexpr std::string_view kDomains153[] = {"mail.ee"};
constexpr std::string_view kDomains154[] = {"mail.kz"};
constexpr std::string_view kMx154[] = {"mail.kz"};
constexpr std::string_view kDomains155[] = {"mail.ru", "inbox.ru", "list.ru", "bk.ru", "internet.ru", "mail.ua"};
constexpr std::string_view kMx155[] = {"mail.ru"};
constexpr std::string_view kDomains156[] = {"mail2000.com.tw"};
constexpr std::string_view kMx156[] = {"mail2000.com.tw"};
constexpr std::string_view kDomains157[] = {"mailbox.org"};
constexpr std::string_view kDomains158[] = {"mailfence.com"};
constexpr std::string_view kMx158[] = {"mailfence.com"};
constexpr std::string_view kDomains159[] = {"mailo.com", "netcourrier.com"};
constexpr std::string_view kMx159[] = {"mailo.com"};
constexpr std::string_view kDomains160[] = {"meta.ua"};
constexpr std::string_view kDomains161[] = {"metronetinc.net"};
constexpr std::string_view kMx161[] = {"metronetinc.net"};
constexpr std::string_view kMx162[] = {"protection.outlook.com", "mail.protection.outlook.com", "olc.protection.outlook.com", "outlook.com"};
constexpr std::string_view kDomains163[] = {"outlook.com", "hotmail.com", "live.com", "msn.com", "passport.com", "windowslive.com", "hotmail.co.uk", "hotmail.fr", "hotmail.de", "hotmail.it", "hotmail.es", "hotmail.be", "hotmail.ca", "hotmail.com.ar", "hotmail.com.br", "hotmail.com.mx", "hotmail.co.jp", "hotmail.co.kr", "hotmail.co.th", "hotmail.com.au", "hotmail.com.tw", "hotmail.com.tr", "hotmail.co.il", "hotmail.co.in", "hotmail.co.za", "hotmail.co.nz", "hotmail.cz", "hotmail.dk", "hotmail.fi", "hotmail.gr", "hotmail.hu", "hotmail.no", "hotmail.se", "hotmail.sg", "hotmail.my", "hotmail.ph", "hotmail.com.vn", "hotmail.rs", "hotmail.sk", "hotmail.lt", "hotmail.lv", "hotmail.ch", "hotmail.at", "hotmail.nl", "hotmail.ie", "hotmail.co.id", "outlook.fr", "outlook.de", "outlook.it", "outlook.es", "outlook.be", "outlook.com.ar", "outlook.com.br", "outlook.com.au", "outlook.jp", "outlook.kr", "outlook.in", "outlook.ie", "outlook.at", "outlook.cl", "outlook.co.id", "outlook.co.il", "outlook.co.nz", "outlook.co.th", "outlook.com.gr", "outlook.com.tr", "outlook.com.vn", "outlook.cz", "outlook.dk", "outlook.hu", "outlook.lv", "outlook.my", "outlook.ph", "outlook.pt", "outlook.sa", "outlook.sg", "outlook.sk", "live.co.uk", "live.fr", "live.de", "live.it", "live.nl", "live.be", "live.ca", "live.com.au", "live.com.mx", "live.com.ar", "live.cl", "live.dk", "live.no", "live.se", "live.jp", "live.ru", "live.at", "live.ie", "live.in", "live.com.pt", "live.com.sg", "live.com.my", "live.co.za"};
constexpr std::string_view kMx163[] = {"hotmail.com"};
constexpr std::string_view kDomains164[] = {"midco.net"};
constexpr std::string_view kMx164[] = {"synacor.com"};
constexpr std::string_view kMx165[] = {"migadu.com"};
constexpr std::string_view kDomains166[] = {"mopera.net"};
constexpr std::string_view kMx166[] = {"mopera.net"};
constexpr std::string_view kDomains167[] = {"movistar.es", "telefonica.net", "terra.es"};
constexpr std::string_view kDomains168[] = {"mozcom.com"};
constexpr std::string_view kMx168[] = {"mozcom.com"};
constexpr std::string_view kDomains169[] = {"mts.rs", "ptt.rs"};
constexpr std::string_view kDomains170[] = {"murena.io", "e.email"};
constexpr std::string_view kMx170[] = {"murena.io"};
constexpr std::string_view kDomains171[] = {"mweb.co.za"};
constexpr std::string_view kMx171[] = {"mweb.co.za"};
constexpr std::string_view kDomains172[] = {"mynet.com"};
constexpr std::string_view kMx173[] = {"mythic-beasts.com"};
constexpr std::string_view kMx174[] = {"privateemail.com"};
constexpr std::string_view kDomains175[] = {"nate.com", "empas.com"};
constexpr std::string_view kMx175[] = {"nate.com"};
constexpr std::string_view kDomains176[] = {"naver.com"};
constexpr std::string_view kMx176[] = {"naver.com"};
constexpr std::string_view kMx177[] = {"worksmobile.com"};
constexpr std::string_view kDomains178[] = {"neomailbox.com", "neomailbox.net"};
constexpr std::string_view kDomains179[] = {"netcologne.de", "netcologne.net"};
constexpr std::string_view kMx179[] = {"netcologne.de"};
constexpr std::string_view kDomains180[] = {"126.com"};
constexpr std::string_view kMx180[] = {"126.com", "mxmail.netease.com"};
constexpr std::string_view kDomains181[] = {"163.com"};
constexpr std::string_view kMx181[] = {"163.com", "mxmail.netease.com"};
constexpr std::string_view kDomains182[] = {"188.com"};
constexpr std::string_view kMx182[] = {"188.com", "mxmail.netease.com"};
constexpr std::string_view kMx183[] = {"qiye.163.com", "mxmail.netease.com"};
constexpr std::string_view kMx184[] = {"ym.163.com", "mxmail.netease.com"};
constexpr std::string_view kDomains185[] = {"vip.163.com", "vip.126.com", "vip.188.com"};
constexpr std::string_view kMx185[] = {"vip.163.com", "mxmail.netease.com"};
constexpr std::string_view kDomains186[] = {"yeah.net"};
constexpr std::string_view kMx186[] = {"yeah.net", "mxmail.netease.com"};
constexpr std::string_view kDomains187[] = {"netscape.net", "netscape.com"};
constexpr std::string_view kMx187[] = {"yahoodns.net"};
constexpr std::string_view kDomains188[] = {"netvigator.com"};
constexpr std::string_view kMx188[] = {"netvigator.com"};
constexpr std::string_view kMx189[] = {"netsolmail.net"};
constexpr std::string_view kDomains190[] = {"netzero.net", "netzero.com"};
constexpr std::string_view kMx191[] = {"mail.nic.ru"};
constexpr std::string_view kDomains192[] = {"nifty.com", "nifty.ne.jp"};
constexpr std::string_view kMx192[] = {"nifty.com"};
constexpr std::string_view kDomains193[] = {"nordnet.fr"};
constexpr std::string_view kMx193[] = {"nordnet.fr"};
constexpr std::string_view kDomains194[] = {"stofanet.dk", "norlys.dk"};
constexpr std::string_view kDomains195[] = {"northwestel.net", "nwtel.ca"};
constexpr std::string_view kMx195[] = {"northwestel.net"};
constexpr std::string_view kDomains196[] = {"numericable.fr", "noos.fr"};
constexpr std::string_view kMx196[] = {"numericable.fr"};
constexpr std::string_view kDomains197[] = {"o2mail.de", "o2online.de", "loop.de"};
constexpr std::string_view kDomains198[] = {"o2.pl", "go2.pl", "tlen.pl", "prokonto.pl"};
constexpr std::string_view kMx198[] = {"o2.pl"};
constexpr std::string_view kDomains199[] = {"ocn.ne.jp"};
constexpr std::string_view kDomains200[] = {"onet.pl", "op.pl", "onet.eu", "vp.pl", "poczta.onet.pl"};
constexpr std::string_view kMx200[] = {"onet.pl"};
constexpr std::string_view kDomains201[] = {"qatar.net.qa"};
constexpr std::string_view kMx201[] = {"qatar.net.qa"};
constexpr std::string_view kDomains202[] = {"optonline.net", "optimum.net"};
constexpr std::string_view kDomains203[] = {"optusnet.com.au"};
constexpr std::string_view kMx203[] = {"optusnet.com.au"};
constexpr std::string_view kDomains204[] = {"orange.fr", "wanadoo.fr", "voila.fr", "orange.net", "wanadoo.com"};
constexpr std::string_view kMx204[] = {"orange.fr", "wanadoo.fr"};
constexpr std::string_view kDomains205[] = {"orcon.net.nz"};
constexpr std::string_view kMx205[] = {"orcon.net.nz"};
constexpr std::string_view kDomains206[] = {"orion.rs"};
constexpr std::string_view kDomains207[] = {"otenet.gr"};
constexpr std::string_view kMx207[] = {"otenet.gr"};
constexpr std::string_view kMx208[] = {"mail.ovh.ca", "mail.ovh.net"};
constexpr std::string_view kMx209[] = {"mail.ovh.net"};
constexpr std::string_view kDomains210[] = {"plala.or.jp"};
constexpr std::string_view kMx210[] = {"plala.or.jp"};
constexpr std::string_view kDomains211[] = {"plus.com", "plus.net"};
constexpr std::string_view kDomains212[] = {"pobox.com"};
constexpr std::string_view kMx212[] = {"pobox.com"};
constexpr std::string_view kMx213[] = {"polarismail.net"};
constexpr std::string_view kDomains214[] = {"portugalmail.pt", "portugalmail.com"};
constexpr std::string_view kMx214[] = {"portugalmail.pt"};
constexpr std::string_view kDomains215[] = {"pt.lu"};
constexpr std::string_view kDomains216[] = {"postecert.it"};
constexpr std::string_view kMx216[] = {"postecert.it"};
constexpr std::string_view kDomains217[] = {"postecertifica.it"};
constexpr std::string_view kMx217[] = {"postecertifica.it"};
constexpr std::string_view kDomains218[] = {"posteo.de", "posteo.net", "posteo.org", "posteo.eu", "posteo.at", "posteo.ch", "posteo.us", "posteo.uk", "posteo.be", "posteo.es", "posteo.it", "posteo.nl", "posteo.se", "posteo.dk", "posteo.fi", "posteo.no", "posteo.pt", "posteo.ie", "posteo.me", "posteo.jp", "posteo.com.br", "posteo.cl", "posteo.mx", "posteo.ca", "posteo.com"};
constexpr std::string_view kDomains219[] = {"proton.me", "protonmail.com", "protonmail.ch", "pm.me"};
constexpr std::string_view kMx219[] = {"protonmail.ch"};
constexpr std::string_view kMx220[] = {"protonmail.ch"};
constexpr std::string_view kDomains221[] = {"skynet.be", "proximus.be", "belgacom.net"};
constexpr std::string_view kMx221[] = {"proximus.be", "skynet.be"};
constexpr std::string_view kMx222[] = {"purelymail.com"};
constexpr std::string_view kDomains223[] = {"qq.com", "foxmail.com", "vip.qq.com"};
constexpr std::string_view kMx223[] = {"qq.com"};
constexpr std::string_view kDomains224[] = {"r7.com"};
constexpr std::string_view kMx224[] = {"r7.com"};
constexpr std::string_view kMx225[] = {"emailsrvr.com"};
constexpr std::string_view kDomains226[] = {"rakumail.jp"};
constexpr std::string_view kMx226[] = {"rakumail.jp"};
constexpr std::string_view kDomains227[] = {"rambler.ru", "lenta.ru", "autorambler.ru", "myrambler.ru", "ro.ru", "rambler.ua"};
constexpr std::string_view kDomains228[] = {"rcn.com", "erols.com"};
constexpr std::string_view kMx228[] = {"rcn.com"};
constexpr std::string_view kDomains229[] = {"rediffmail.com", "rediff.com"};
constexpr std::string_view kMx230[] = {"rediffmailpro.com"};
constexpr std::string_view kMx231[] = {"register365.com"};
constexpr std::string_view kDomains232[] = {"riseup.net"};
constexpr std::string_view kMx232[] = {"riseup.net"};
constexpr std::string_view kDomains233[] = {"rr.com", "roadrunner.com", "twc.com", "nyc.rr.com", "twcny.rr.com", "maine.rr.com", "carolina.rr.com", "tampabay.rr.com", "socal.rr.com", "austin.rr.com", "kc.rr.com", "woh.rr.com", "neo.rr.com", "columbus.rr.com", "hvc.rr.com", "nc.rr.com", "triad.rr.com", "san.rr.com", "ec.rr.com", "wi.rr.com", "satx.rr.com"};
constexpr std::string_view kMx233[] = {"cloudfilter.net"};
constexpr std::string_view kDomains234[] = {"rogers.com"};
constexpr std::string_view kMx234[] = {"yahoodns.net"};
constexpr std::string_view kDomains235[] = {"runbox.com", "runbox.no", "rbox.me", "rbx.email"};
constexpr std::string_view kMx235[] = {"runbox.com"};
constexpr std::string_view kDomains236[] = {"sakura.ne.jp"};
constexpr std::string_view kDomains237[] = {"sapo.pt"};
constexpr std::string_view kMx237[] = {"sapo.pt"};
constexpr std::string_view kDomains238[] = {"scarlet.be"};
constexpr std::string_view kMx238[] = {"scarlet.be"};
constexpr std::string_view kDomains239[] = {"sdf.org", "sdf.lonestar.org"};
constexpr std::string_view kDomains240[] = {"seed.net.tw"};
constexpr std::string_view kMx240[] = {"seed.net.tw"};
constexpr std::string_view kDomains241[] = {"seznam.cz", "email.cz", "post.cz", "spoluzaci.cz"};
constexpr std::string_view kMx241[] = {"seznam.cz", "email.cz"};
constexpr std::string_view kDomains242[] = {"sfr.fr", "neuf.fr", "cegetel.net", "club-internet.fr", "9online.fr"};
constexpr std::string_view kMx242[] = {"sfr.fr", "sfr.net"};
constexpr std::string_view kDomains243[] = {"shaw.ca"};
constexpr std::string_view kMx243[] = {"cloudfilter.net"};
constexpr std::string_view kDomains244[] = {"sify.com"};
constexpr std::string_view kDomains245[] = {"simnet.is", "siminn.is"};
constexpr std::string_view kMx245[] = {"simnet.is"};
constexpr std::string_view kDomains246[] = {"sina.com", "sina.cn"};
constexpr std::string_view kMx246[] = {"sinamail.sina.com.cn"};
constexpr std::string_view kMx247[] = {"sina.net", "sinamail.sina.com.cn"};
constexpr std::string_view kDomains248[] = {"vip.sina.com", "vip.sina.cn"};
constexpr std::string_view kMx248[] = {"sinamail.sina.com.cn"};
constexpr std::string_view kDomains249[] = {"singnet.com.sg"};
constexpr std::string_view kMx249[] = {"singnet.com.sg"};
constexpr std::string_view kDomains250[] = {"siol.net"};
constexpr std::string_view kMx251[] = {"mailspamprotection.com"};
constexpr std::string_view kDomains252[] = {"sky.com", "sky.co.uk"};
constexpr std::string_view kMx252[] = {"yahoodns.net"};
constexpr std::string_view kDomains253[] = {"slingshot.co.nz"};
constexpr std::string_view kMx253[] = {"slingshot.co.nz"};
constexpr std::string_view kDomains254[] = {"so-net.ne.jp"};
constexpr std::string_view kMx254[] = {"so-net.ne.jp"};
constexpr std::string_view kDomains255[] = {"softbank.ne.jp"};
constexpr std::string_view kDomains256[] = {"i.softbank.jp"};
constexpr std::string_view kMx256[] = {"i.softbank.jp"};
constexpr std::string_view kDomains257[] = {"sohu.com"};
constexpr std::string_view kDomains258[] = {"sonic.net"};
constexpr std::string_view kMx258[] = {"sonic.net"};
constexpr std::string_view kMx259[] = {"soverin.net"};
constexpr std::string_view kDomains260[] = {"charter.net", "spectrum.net"};
constexpr std::string_view kMx260[] = {"charter.net"};
constexpr std::string_view kDomains261[] = {"spin.net.au"};
constexpr std::string_view kDomains262[] = {"startmail.com"};
constexpr std::string_view kMx262[] = {"startmail.com"};
constexpr std::string_view kDomains263[] = {"sunrise.ch"};
constexpr std::string_view kMx263[] = {"sunrise.ch"};
constexpr std::string_view kDomains264[] = {"systemli.org"};
constexpr std::string_view kDomains265[] = {"t-2.net"};
constexpr std::string_view kMx265[] = {"t-2.net"};
constexpr std::string_view kDomains266[] = {"t-online.de", "magenta.de"};
constexpr std::string_view kMx266[] = {"t-online.de"};
constexpr std::string_view kDomains267[] = {"t-online.com"};
constexpr std::string_view kMx267[] = {"t-online.de"};
constexpr std::string_view kDomains268[] = {"talktalk.net", "tiscali.co.uk", "talktalk.co.uk", "lineone.net", "onetel.com", "onetel.net", "ukgateway.net", "world-online.co.uk"};
constexpr std::string_view kMx268[] = {"talktalk.net"};
constexpr std::string_view kDomains269[] = {"tbaytel.net"};
constexpr std::string_view kDomains270[] = {"tds.net"};
constexpr std::string_view kMx270[] = {"tds.net"};
constexpr std::string_view kDomains271[] = {"telecable.es"};
constexpr std::string_view kMx271[] = {"telecable.es"};
constexpr std::string_view kDomains272[] = {"telenet.be", "pandora.be"};
constexpr std::string_view kMx272[] = {"telenet.be", "telenet-ops.be"};
constexpr std::string_view kDomains273[] = {"telenor.no", "tele2.no", "online.no"};
constexpr std::string_view kDomains274[] = {"telia.com", "get.no", "passagen.se", "telia.se", "spray.se", "home.se"};
constexpr std::string_view kMx274[] = {"telia.com"};
constexpr std::string_view kDomains275[] = {"telkomsa.net"};
constexpr std::string_view kMx275[] = {"telkomsa.net"};
constexpr std::string_view kDomains276[] = {"prodigy.net.mx"};
constexpr std::string_view kDomains277[] = {"bigpond.com", "bigpond.net.au", "telstra.com", "bigpond.net"};
constexpr std::string_view kMx277[] = {"bigpond.com", "telstra.com"};
constexpr std::string_view kDomains278[] = {"telus.net"};
constexpr std::string_view kMx278[] = {"telus.net"};
constexpr std::string_view kMx279[] = {"exmail.qq.com", "qq.com"};
constexpr std::string_view kDomains280[] = {"terra.com.br"};
constexpr std::string_view kMx280[] = {"terra.com.br"};
constexpr std::string_view kMx281[] = {"thexyz.com"};
constexpr std::string_view kDomains282[] = {"timmail.it", "tin.it"};
constexpr std::string_view kDomains283[] = {"tiscali.it", "tiscalinet.it"};
constexpr std::string_view kMx283[] = {"antispamcloud.com"};
constexpr std::string_view kMx284[] = {"mx.titan.email", "titan.email"};
constexpr std::string_view kMx285[] = {"mx1.titan.email", "titan.email"};
constexpr std::string_view kDomains286[] = {"tng.de"};
constexpr std::string_view kDomains287[] = {"tom.com", "163.net"};
constexpr std::string_view kMx287[] = {"tom.com"};
constexpr std::string_view kDomains288[] = {"tpg.com.au"};
constexpr std::string_view kMx288[] = {"tpg.com.au"};
constexpr std::string_view kMx289[] = {"transip.email"};
constexpr std::string_view kDomains290[] = {"tuta.com", "tutanota.com", "tutanota.de", "tutamail.com", "tuta.io", "keemail.me"};
constexpr std::string_view kMx291[] = {"uk2.net", "antispamcloud.com"};
constexpr std::string_view kDomains292[] = {"ukr.net"};
constexpr std::string_view kMx292[] = {"ukr.net"};
constexpr std::string_view kDomains293[] = {"une.net.co"};
constexpr std::string_view kMx293[] = {"une.net.co"};
constexpr std::string_view kDomains294[] = {"uol.com.br"};
constexpr std::string_view kDomains295[] = {"usa.net"};
constexpr std::string_view kMx295[] = {"usa.net"};
constexpr std::string_view kDomains296[] = {"verizon.net"};
constexpr std::string_view kMx296[] = {"yahoodns.net"};
constexpr std::string_view kDomains297[] = {"videotron.ca", "videotron.qc.ca"};
constexpr std::string_view kMx297[] = {"videotron.ca"};
constexpr std::string_view kDomains298[] = {"viettel.vn"};
constexpr std::string_view kDomains299[] = {"virgilio.it"};
constexpr std::string_view kMx299[] = {"virgilio.it"};
constexpr std::string_view kDomains300[] = {"virginmedia.com", "virgin.net", "virginmedia.co.uk"};
constexpr std::string_view kMx300[] = {"virginmedia.com", "virgin.net"};
constexpr std::string_view kDomains301[] = {"blueyonder.co.uk"};
constexpr std::string_view kMx301[] = {"blueyonder.co.uk"};
constexpr std::string_view kDomains302[] = {"ntlworld.com"};
constexpr std::string_view kDomains303[] = {"vivaldi.net"};
constexpr std::string_view kMx303[] = {"vivaldi.net"};
constexpr std::string_view kMx304[] = {"biz.mail.ru", "mail.ru"};
constexpr std::string_view kMx305[] = {"workspace.vk.com", "mail.ru"};
constexpr std::string_view kDomains306[] = {"vodafonemail.de", "vodafone.de", "kabelmail.de"};
constexpr std::string_view kMx306[] = {"vodafonemail.de"};
constexpr std::string_view kDomains307[] = {"volny.cz"};
constexpr std::string_view kDomains308[] = {"voyager.co.nz"};
constexpr std::string_view kMx308[] = {"voyager.co.nz"};
constexpr std::string_view kDomains309[] = {"walla.co.il", "walla.com"};
constexpr std::string_view kDomains310[] = {"web.de", "email.de"};
constexpr std::string_view kMx310[] = {"web.de"};
constexpr std::string_view kDomains311[] = {"westnet.com.au"};
constexpr std::string_view kMx311[] = {"westnet.com.au"};
constexpr std::string_view kDomains312[] = {"windstream.net", "alltel.net", "valornet.com"};
constexpr std::string_view kMx312[] = {"synacor.com"};
constexpr std::string_view kDomains313[] = {"wo.cn"};
constexpr std::string_view kDomains314[] = {"wowway.com", "wideopenwest.com"};
constexpr std::string_view kMx314[] = {"synacor.com"};
constexpr std::string_view kDomains315[] = {"wp.pl"};
constexpr std::string_view kMx315[] = {"wp.pl"};
constexpr std::string_view kDomains316[] = {"xplornet.com"};
constexpr std::string_view kMx316[] = {"xplornet.com"};
constexpr std::string_view kDomains317[] = {"xs4all.nl"};
constexpr std::string_view kMx318[] = {"xserver.jp"};
constexpr std::string_view kDomains319[] = {"xtra.co.nz"};
constexpr std::string_view kMx319[] = {"yahoodns.net"};
constexpr std::string_view kDomains320[] = {"yaani.com"};
constexpr std::string_view kMx320[] = {"yaani.com"};
constexpr std::string_view kDomains321[] = {"yahoo.com", "ymail.com", "rocketmail.com", "yahoo.co.uk", "yahoo.fr", "yahoo.de", "yahoo.it", "yahoo.es", "yahoo.ca", "yahoo.com.au", "yahoo.com.br", "yahoo.com.mx", "yahoo.com.ar", "yahoo.co.in", "yahoo.in", "yahoo.co.id", "yahoo.com.sg", "yahoo.com.ph", "yahoo.com.my", "yahoo.com.vn", "yahoo.com.tw", "yahoo.com.hk", "yahoo.co.nz", "yahoo.co.th", "yahoo.ie", "yahoo.gr", "yahoo.se", "yahoo.dk", "yahoo.no", "yahoo.fi", "yahoo.at", "yahoo.be", "yahoo.nl", "yahoo.pl", "yahoo.pt", "yahoo.ro", "yahoo.cz", "yahoo.hu", "yahoo.com.tr", "yahoo.co.za", "yahoo.cl", "yahoo.com.co", "yahoo.com.pe", "yahoo.com.ve", "yahoo.ch", "yahoo.co.kr", "yahoo.cn", "yahoo.com.cn", "yahoo.com.ec", "yahoo.com.uy", "yahoo.com.do", "yahoo.com.sv", "yahoo.com.gt", "yahoo.com.pa", "yahoo.com.py", "yahoo.com.ni", "yahoo.com.bo", "yahoo.com.pr", "yahoo.co.il", "yahoo.ae", "yahoo.com.sa", "yahoo.com.eg", "yahoo.com.kw", "yahoo.com.qa", "yahoo.lt", "yahoo.lv", "yahoo.ee", "yahoo.bg", "yahoo.sk", "yahoo.si", "yahoo.hr", "yahoo.rs", "yahoo.ba", "yahoo.ua", "yahoo.ru", "yahoo.kz", "yahoo.com.pk", "yahoo.com.bd", "yahoo.lk", "yahoo.com.np"};
constexpr std::string_view kMx321[] = {"yahoodns.net"};
constexpr std::string_view kDomains322[] = {"yahoo.co.jp", "ymail.ne.jp"};
constexpr std::string_view kMx322[] = {"yahoo.co.jp"};
constexpr std::string_view kDomains323[] = {"yandex.ru", "yandex.com", "ya.ru", "yandex.ua", "yandex.by", "yandex.kz", "narod.ru", "yandex.com.tr", "yandex.uz", "yandex.az", "yandex.fr", "yandex.ee", "yandex.lt", "yandex.lv", "yandex.md", "yandex.tj", "yandex.tm", "yandex.kg", "yandex.ge", "yandex.am", "yandex.co.il"};
constexpr std::string_view kMx323[] = {"yandex.ru", "yandex.net", "ya.ru"};
constexpr std::string_view kMx324[] = {"yandex.net"};
constexpr std::string_view kDomains325[] = {"ymobile.ne.jp"};
constexpr std::string_view kDomains326[] = {"yousee.dk"};
constexpr std::string_view kMx326[] = {"yousee.dk"};
constexpr std::string_view kDomains327[] = {"zaclys.net"};
constexpr std::string_view kMx327[] = {"zaclys.net"};
constexpr std::string_view kDomains328[] = {"zeelandnet.nl"};
constexpr std::string_view kDomains329[] = {"zen.co.uk"};
constexpr std::string_view kMx329[] = {"zen.co.uk"};
constexpr std::string_view kDomains330[] = {"ziggo.nl", "zeelandnet.com", "casema.nl", "quicknet.nl"};
constexpr std::string_view kMx330[] = {"ziggo.nl", "upcmail.net"};
constexpr std::string_view kDomains331[] = {"zipmail.com.br"};
constexpr std::string_view kMx331[] = {"zipmail.com.br"};
constexpr std::string_view kMx332[] = {"zoho.com.au"};
constexpr std::string_view kDomains333[] = {"zoho.com", "zohomail.com"};
constexpr std::string_view kMx333[] = {"zoho.com", "zohomail.com"};
constexpr std::string_view kDomains334[] = {"zohomail.eu"};
constexpr std::string_view kDomains335[] = {"zohomail.in"};
constexpr std::string_view kMx335[] = {"zoho.in"};
constexpr std::string_view kMx336[] = {"zoho.jp"};
constexpr std::string_view kMx337[] = {"zone.eu"};
constexpr std::string_view kDomains338[] = {"zoznam.sk"};
constexpr std::string_view kMx338[] = {"zoznam.sk"};

}  // namespace

constexpr std::array<Provider, 339> PROVIDERS{{
    {"123-reg", "123 Reg", Server{Host{Host::Fixed{"imap.123-reg.co.uk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.123-reg.co.uk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx0, "Use the full mailbox address as the user name.", "#0093D1"},
    {"139-mail", "139 Mail", Server{Host{Host::Fixed{"imap.139.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.139.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://help.mail.10086.cn/imap"}, kDomains1, kMx1, "IMAP is off by default; turn it on in webmail settings first.", "#1385EE"},
    {"189-mail", "189 Mail", Server{Host{Host::Fixed{"imap.189.cn"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.189.cn"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://webmail30.189.cn/w2/"}, kDomains2, {}, "Use the authorisation code from webmail settings as the password.", std::nullopt},
    {"1and1", "1&1", Server{Host{Host::Fixed{"imap.1und1.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.1und1.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains3, kMx3, "Mailboxes on 1&1 plans sign in with the full address.", "#003D8F"},
    {"21cn", "21CN Mail", Server{Host{Host::Fixed{"imap.21cn.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.21cn.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://mail.21cn.com/w2/setting/clientpassword", std::optional<std::string_view>{"https://mail.21cn.com/w2/help/imap.html"}, kDomains4, kMx4, "Turn on IMAP in the mailbox settings before you add the account.", "#E60012"},
    {"263-enterprise", "263 Enterprise Mail", Server{Host{Host::Fixed{"imap.263.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.263.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx5, "Enterprise mailboxes sign in with the full address.", "#C8102E"},
    {"a1", "A1", Server{Host{Host::Fixed{"securemail.a1.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"securemail.a1.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains6, {}, "Use the mailbox password, not your A1 customer password.", "#DA291C"},
    {"aaisp", "Andrews & Arnold", Server{Host{Host::Fixed{"mail.aa.net.uk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.aa.net.uk"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains7, kMx7, "Mailboxes are set up in the control pages first.", "#1A5E9A"},
    {"abv-bg", "ABV.bg", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains8, kMx8, "ABV offers only POP3 and its own webmail.", "#FF6600"},
    {"acens", "Acens", Server{Host{Host::Fixed{"imap.acens.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.acens.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx9, "Hosted mailboxes sign in with the full address.", "#00A0DF"},
    {"afrihost", "Afrihost", Server{Host{Host::Fixed{"mail.afrihost.co.za"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.afrihost.co.za"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains10, {}, "Use the mailbox password set in ClientZone.", "#E21F26"},
    {"alibaba", "Alibaba Mail", Server{Host{Host::Fixed{"imap.qiye.aliyun.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.qiye.aliyun.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx11, "Business mailboxes sign in with the full address.", std::nullopt},
    {"alice", "Alice Mail", Server{Host{Host::Fixed{"in.alice.it"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"out.alice.it"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains12, kMx12, "Old Alice addresses now live on the TIM mail platform.", "#003A8C"},
    {"aliyun", "Aliyun Mail", Server{Host{Host::Fixed{"imap.aliyun.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.aliyun.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://mail.aliyun.com/alimail/setting/clientpassword", std::optional<std::string_view>{"https://help.aliyun.com/document_detail/36576.html"}, kDomains13, kMx13, "Turn on IMAP in the web mailbox settings first.", "#FF6A00"},
    {"altafiber", "altafiber (Cincinnati Bell)", Server{Host{Host::Fixed{"mail.zoomtown.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.zoomtown.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains14, kMx14, "Zoomtown and Fuse mailboxes use the full address to sign in.", "#F26522"},
    {"altibox", "Altibox", Server{Host{Host::Fixed{"imap.altibox.no"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.altibox.no"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains15, {}, "Use the mail password from the Altibox customer pages.", "#0A3C6E"},
    {"amazon-workmail-eu-west-1", "Amazon WorkMail (Ireland)", Server{Host{Host::Fixed{"imap.mail.eu-west-1.awsapps.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.eu-west-1.awsapps.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx16, "WorkMail users sign in with the address and the directory password.", "#FF9900"},
    {"amazon-workmail-us-east-1", "Amazon WorkMail (N. Virginia)", Server{Host{Host::Fixed{"imap.mail.us-east-1.awsapps.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.us-east-1.awsapps.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx17, "WorkMail users sign in with the address and the directory password.", "#FF9900"},
    {"amazon-workmail-us-west-2", "Amazon WorkMail (Oregon)", Server{Host{Host::Fixed{"imap.mail.us-west-2.awsapps.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.us-west-2.awsapps.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx18, "WorkMail users sign in with the address and the directory password.", "#FF9900"},
    {"aol", "AOL Mail", Server{Host{Host::Fixed{"imap.aol.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.aol.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://login.aol.com/account/security", std::nullopt, kDomains19, kMx19, "AOL asks for an app password made in its account security page.", "#31459B"},
    {"arcor-de", "Arcor.de", Server{Host{Host::Fixed{"imap.arcor.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.arcor.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains20, kMx20, "Arcor mailboxes are run by Vodafone Germany.", "#E60000"},
    {"armstrong", "Armstrong (Zoom Internet)", Server{Host{Host::Fixed{"mail.zoominternet.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.zoominternet.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains21, kMx21, "Use the full address and the mailbox password.", std::nullopt},
    {"arsys", "Arsys", Server{Host{Host::Fixed{"imap.servidor-correo.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.servidor-correo.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx22, "Hosted mailboxes sign in with the full address.", "#E4002B"},
    {"aruba", "Aruba Mail", Server{Host{Host::Fixed{"imaps.aruba.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtps.aruba.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains23, kMx23, "Use the full address and the mailbox password.", "#F26522"},
    {"aruba-pec", "Aruba PEC", Server{Host{Host::Fixed{"imaps.pec.aruba.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtps.pec.aruba.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains24, {}, "Certified mail: messages sent from here carry legal receipts.", "#F26522"},
    {"astound", "Astound Broadband", Server{Host{Host::Fixed{"mail.astound.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.astound.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains25, kMx25, "Former Wave mailboxes also sign in here.", "#6A2C91"},
    {"atlas-cz", "Atlas.cz", Server{Host{Host::Fixed{"imap.atlas.cz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.atlas.cz"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains26, kMx26, "Use the full address to sign in.", "#0067B1"},
    {"atomic-mail", "Atomic Mail", Server{Host{Host::Fixed{"imap.atomicmail.io"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.atomicmail.io"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains27, {}, "Sign in with the full address and the mailbox password.", "#2E5BFF"},
    {"att", "AT&T", Server{Host{Host::Fixed{"imap.mail.att.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.att.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://www.att.com/support/article/email-support/KM1240308/", std::nullopt, kDomains28, kMx28, "AT&T asks for a secure mail key in place of the account password.", "#00A8E0"},
    {"au", "au Mail", Server{Host{Host::Fixed{"imap.au.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.au.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains29, kMx29, "Turn on mail program access in the au ID settings first.", "#EB5505"},
    {"aussie-broadband", "Aussie Broadband", Server{Host{Host::Fixed{"mail.aussiebb.com.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.aussiebb.com.au"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains30, kMx30, "Mailboxes are made in MyAussie first.", "#00B140"},
    {"autistici", "Autistici.org", Server{Host{Host::Fixed{"mail.autistici.org"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.autistici.org"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains31, {}, "Use a separate password made for mail programs in the user panel.", std::nullopt},
    {"azet", "Azet Mail", Server{Host{Host::Fixed{"imap.azet.sk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.azet.sk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://pomoc.azet.sk/posta/imap"}, kDomains32, kMx32, "Turn on IMAP access in the Azet mail settings first.", std::nullopt},
    {"bahnhof", "Bahnhof", Server{Host{Host::Fixed{"mail.bahnhof.se"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.bahnhof.se"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains33, {}, "Use the mailbox password from the Bahnhof customer pages.", "#E2001A"},
    {"batelco", "Batelco", Server{Host{Host::Fixed{"mail.batelco.com.bh"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.batelco.com.bh"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains34, kMx34, std::nullopt, "#E4002B"},
    {"bell", "Bell Mail", Server{Host{Host::Fixed{"imap.bell.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtphm.sympatico.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains35, kMx35, "Bell mail uses the full address and the mail password.", "#00549A"},
    {"bell-mts", "Bell MTS Mail", Server{Host{Host::Fixed{"imap.mymts.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mymts.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains36, kMx36, "Former MTS addresses sign in with the full address.", "#00549A"},
    {"biglobe", "BIGLOBE", Server{Host{Host::Fixed{"mail.biglobe.ne.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.biglobe.ne.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains37, {}, "Sign in with the mail account name from your BIGLOBE contract papers.", "#003894"},
    {"bigmir", "Bigmir", Server{Host{Host::Fixed{"imap.bigmir.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.bigmir.net"}}, 994, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains38, kMx38, "Use the full address to sign in.", "#D71920"},
    {"bluewin", "Bluewin", Server{Host{Host::Fixed{"imaps.bluewin.ch"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtpauths.bluewin.ch"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains39, kMx39, "Swisscom mailboxes use the full address and the mail password.", "#0050A0"},
    {"bol", "BOL Mail", Server{Host{Host::Fixed{"imap.bol.com.br"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.bol.com.br"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://ajuda.bol.uol.com.br/"}, kDomains40, {}, "Turn on external program access in BOL settings first.", "#F6A300"},
    {"bouygues", "Bouygues Telecom", Server{Host{Host::Fixed{"imap4.bbox.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.bbox.fr"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains41, kMx41, "Use the mailbox password set in the Bbox customer area.", std::nullopt},
    {"bredband2", "Bredband2", Server{Host{Host::Fixed{"mail.bredband2.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.bredband2.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx42, std::nullopt, "#E4007C"},
    {"broadpark", "Broadpark", Server{Host{Host::Fixed{"imap.broadpark.no"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.broadpark.no"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains43, kMx43, "Settings come from the public autoconfiguration database.", "#0072BC"},
    {"bsnl", "BSNL Mail", Server{Host{Host::Fixed{"mail.bsnl.in"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.bsnl.in"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains44, {}, "Sign in with the part of the address before the @.", "#1F5FA6"},
    {"bt", "BT", Server{Host{Host::Fixed{"mail.btinternet.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.btinternet.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://www.bt.com/help/email/manage-email-account/how-do-i-create-an-app-password-", std::nullopt, kDomains45, kMx45, "BT asks for an app password for mail programs.", "#5514B4"},
    {"buckeye", "Buckeye Broadband", Server{Host{Host::Fixed{"mail.buckeye-access.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.buckeye-access.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains46, kMx46, std::nullopt, "#E31937"},
    {"centrum-cz", "Centrum.cz", Server{Host{Host::Fixed{"imap.centrum.cz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.centrum.cz"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://napoveda.centrum.cz/hesla-aplikaci", std::nullopt, kDomains47, kMx47, "Use the full address to sign in.", "#E10600"},
    {"centurylink", "CenturyLink", Server{Host{Host::Fixed{"mail.centurylink.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.centurylink.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains48, kMx48, "Lumen mail uses the full address and the mail password.", "#0047BB"},
    {"citromail", "Citromail", Server{Host{Host::Fixed{"imap.citromail.hu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.citromail.hu"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://www.citromail.hu/sugo/imap"}, kDomains49, kMx49, "Turn on IMAP access in the settings before you add the account.", "#F7A600"},
    {"cogeco", "Cogeco", Server{Host{Host::Fixed{"mail.cogeco.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.cogeco.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains50, kMx50, "Use the full address and the mail password.", "#0077C8"},
    {"cogeco-quebec", "Cogeco Québec", Server{Host{Host::Fixed{"imap.cogeco.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.cogeco.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains51, kMx51, "Addresses of the Québec network sign in with the full address.", std::nullopt},
    {"combell", "Combell", Server{Host{Host::Fixed{"imap.mailprotect.be"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp-auth.mailprotect.be"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx52, "Hosted mailboxes sign in with the full address.", "#FF5A00"},
    {"comcast", "Xfinity (Comcast)", Server{Host{Host::Fixed{"imap.comcast.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.comcast.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://www.xfinity.com/support/articles/third-party-email-access", std::optional<std::string_view>{"https://www.xfinity.com/support/articles/third-party-email-access"}, kDomains53, {}, "Third-party mail access must be allowed in the Xfinity settings.", "#6138F5"},
    {"compuserve", "CompuServe.com", Server{Host{Host::Fixed{"imap.cs.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.cs.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains54, kMx54, "CompuServe mail runs on the AOL platform.", std::nullopt},
    {"countermail", "CounterMail", Server{Host{Host::Fixed{"imap.countermail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.countermail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains55, kMx55, std::nullopt, "#333333"},
    {"cox", "Cox", Server{Host{Host::Fixed{"imap.cox.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.cox.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains56, kMx56, "Cox mail now lives on the Yahoo platform for some customers.", "#00A1E0"},
    {"datamail", "DataMail", Server{Host{Host::Fixed{"imap.datamail.in"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.datamail.in"}}, 587, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains57, kMx57, "Addresses in Indian scripts sign in with their ASCII form.", "#E94E1B"},
    {"daum", "Daum Mail", Server{Host{Host::Fixed{"imap.daum.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.daum.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, "https://accounts.kakao.com/weblogin/account/security", std::optional<std::string_view>{"https://cs.daum.net/faq/43/5405.html"}, kDomains58, {}, "Turn on IMAP in the Daum mail settings; sign in with your Daum ID.", "#FF5A4A"},
    {"delta", "DELTA", Server{Host{Host::Fixed{"imap.zeelandnet.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zeelandnet.nl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains59, kMx59, "Settings come from the public autoconfiguration database.", "#EC6608"},
    {"digi", "DIGI Mail", Server{Host{Host::Fixed{"imap.digimail.ro"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.digimail.ro"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains60, {}, std::nullopt, "#0066B3"},
    {"dir-bg", "Dir.bg", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains61, kMx61, "Dir.bg offers mail only in its own webmail.", std::nullopt},
    {"dismail", "Dismail", Server{Host{Host::Fixed{"imap.dismail.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.dismail.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains62, kMx62, "A free mail service run by volunteers.", std::nullopt},
    {"disroot", "Disroot", Server{Host{Host::Fixed{"disroot.org"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"disroot.org"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains63, {}, "Disroot mail uses the same host for incoming and outgoing mail.", "#50162D"},
    {"dna", "DNA", Server{Host{Host::Fixed{"imap.dnainternet.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.dnainternet.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains64, kMx64, std::nullopt, std::nullopt},
    {"docomo", "docomo Mail", Server{Host{Host::Fixed{"imap.spmode.ne.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.spmode.ne.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://www.docomo.ne.jp/service/docomo_mail/", std::nullopt, kDomains65, kMx65, "Make a separate password for mail programs in your d ACCOUNT settings.", "#CC0033"},
    {"dodo", "Dodo", Server{Host{Host::Fixed{"mail.dodo.com.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.dodo.com.au"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains66, {}, "Use the mailbox password from the Dodo member area.", "#E30613"},
    {"domainfactory", "DomainFactory", Server{Host{Host::Fixed{"sslin.df.eu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"sslout.df.eu"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx67, "Hosted mailboxes sign in with the mailbox name from the customer menu.", "#E2001A"},
    {"domeneshop", "Domeneshop", Server{Host{Host::Fixed{"imap.domeneshop.no"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.domeneshop.no"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx68, "Sign in with the mailbox user name shown in the control panel.", "#0073B0"},
    {"dreamhost", "DreamHost Email", Server{Host{Host::Fixed{"imap.dreamhost.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.dreamhost.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx69, "Sign in with the full address of the mailbox.", "#0073EC"},
    {"dynadot", "Dynadot", Server{Host{Host::Fixed{"mail.dynadot.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.dynadot.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx70, "Dynadot mail uses one host for incoming and outgoing mail.", "#0F1A3D"},
    {"earthlink", "EarthLink", Server{Host{Host::Fixed{"imap.earthlink.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtpauth.earthlink.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains71, kMx71, "Use the full address and the EarthLink mail password.", "#0061A8"},
    {"eastlink", "Eastlink", Server{Host{Host::Fixed{"mail.eastlink.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.eastlink.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains72, kMx72, "Sign in with the full address and the mailbox password.", "#D21034"},
    {"edpnet", "EDPnet", Server{Host{Host::Fixed{"mail.edpnet.be"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"relay.edpnet.be"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains73, kMx73, std::nullopt, "#00A0DF"},
    {"eir", "eir", Server{Host{Host::Fixed{"mail.eircom.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.eircom.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains74, {}, "eir mail uses the full address and one host for both ways.", std::nullopt},
    {"elisa", "Elisa", Server{Host{Host::Fixed{"mail.elisa.fi"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.elisa.fi"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains75, kMx75, "Saunalahti and Elisa addresses sign in with the full address.", "#0019AF"},
    {"email-it", "Email.it", Server{Host{Host::Fixed{"imapmail.email.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.email.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains76, kMx76, std::nullopt, "#0066CC"},
    {"etisalat", "Etisalat", Server{Host{Host::Fixed{"mail.eim.ae"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.eim.ae"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains77, kMx77, "Sign in with the full address and the mailbox password.", "#719E19"},
    {"euskaltel", "Euskaltel", Server{Host{Host::Fixed{"imap.euskaltel.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.euskaltel.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains78, {}, std::nullopt, "#E20613"},
    {"ewe", "EWE", Server{Host{Host::Fixed{"imap.ewetel.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ewetel.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains79, kMx79, std::nullopt, "#E2001A"},
    {"excite-com", "Excite.com", Server{Host{Host::Fixed{"imap.excite.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.excite.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains80, kMx80, "Turn on IMAP access in the Excite mail settings first.", "#0044AA"},
    {"fastmail", "Fastmail", Server{Host{Host::Fixed{"imap.fastmail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.fastmail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://app.fastmail.com/settings/security/integrations", std::nullopt, kDomains81, kMx81, "Fastmail needs an app password made in its security settings.", "#0067B9"},
    {"fastweb", "Fastweb", Server{Host{Host::Fixed{"imap.fastwebnet.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.fastwebnet.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains82, {}, std::nullopt, "#FDC500"},
    {"force9", "Force9", Server{Host{Host::Fixed{"mail.force9.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.force9.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains83, kMx83, "Force9 mail runs on the Plusnet platform.", std::nullopt},
    {"forward-email", "Forward Email", Server{Host{Host::Fixed{"imap.forwardemail.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.forwardemail.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx84, "Generate a mailbox password in the Forward Email dashboard.", "#B00B1E"},
    {"free", "Free", Server{Host{Host::Fixed{"imap.free.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.free.fr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://assistance.free.fr/articles/gerer-ses-e-mails-avec-un-logiciel"}, kDomains85, kMx85, "Turn on IMAP access in the Free mail settings first.", "#CD1E25"},
    {"freedom-internet", "Freedom Internet", Server{Host{Host::Fixed{"imap.freedom.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.freedom.nl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains86, kMx86, "Settings come from the public autoconfiguration database.", "#A4C639"},
    {"freemail", "Freemail", Server{Host{Host::Fixed{"imap.freemail.hu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.freemail.hu"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://freemail.hu/sugo/imap"}, kDomains87, {}, "Turn on IMAP in the Freemail settings before you add the account.", "#FF7900"},
    {"freenet", "Freenet Mail", Server{Host{Host::Fixed{"mx.freenet.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mx.freenet.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://email.freenet.de/hilfe/"}, kDomains88, kMx88, "IMAP access must be turned on in the freenet mail settings.", "#5FBF00"},
    {"freenetname", "Freenetname", Server{Host{Host::Fixed{"mail.freenetname.co.uk"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.freenetname.co.uk"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains89, {}, std::nullopt, std::nullopt},
    {"frontier", "Frontier", Server{Host{Host::Fixed{"imap.frontier.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.frontier.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains90, kMx90, "Use the full address and the Frontier mail password.", "#FF0037"},
    {"gandi", "Gandi Mail", Server{Host{Host::Fixed{"mail.gandi.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.gandi.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx91, "Sign in with the full address of the mailbox.", "#3CAEA3"},
    {"gazeta-pl", "Gazeta.pl", Server{Host{Host::Fixed{"imap.gazeta.pl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.gazeta.pl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://poczta.gazeta.pl/pomoc/imap"}, kDomains92, kMx92, "Turn on IMAP in the Gazeta.pl mail settings first.", "#C4121A"},
    {"gci", "GCI", Server{Host{Host::Fixed{"mail.gci.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.gci.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains93, kMx93, std::nullopt, "#005BAC"},
    {"global-internet", "Global Internet", Server{Host{Host::Fixed{"mail.global.net.uk"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.global.net.uk"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains94, {}, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"globo-com", "Globo.com", Server{Host{Host::Fixed{"imap.globo.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.globo.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains95, kMx95, std::nullopt, std::nullopt},
    {"gmail", "Gmail", Server{Host{Host::Fixed{"imap.gmail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.gmail.com"}}, 465, Security::Implicit}, Access::Google, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://myaccount.google.com/apppasswords", std::nullopt, kDomains96, {}, "Sign in with Google, or use an app password once 2-Step Verification is on.", "#4285F4"},
    {"gmx", "GMX", Server{Host{Host::Fixed{"imap.gmx.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.gmx.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://hilfe.gmx.net/pop-imap/einschalten.html"}, kDomains97, kMx97, "Turn on POP3 and IMAP access in the GMX settings first.", "#1C449B"},
    {"gmx-com", "GMX", Server{Host{Host::Fixed{"imap.gmx.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.gmx.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://support.gmx.com/pop-imap/toggle.html"}, kDomains98, kMx98, "Turn on POP3 and IMAP access in the GMX settings first.", "#1C449B"},
    {"goo-ne-jp", "goo.ne.jp", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains99, kMx99, "goo mail is read only in its own web pages and apps.", std::nullopt},
    {"google-workspace", "Google Workspace", Server{Host{Host::Fixed{"imap.gmail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.gmail.com"}}, 465, Security::Implicit}, Access::Google, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://myaccount.google.com/apppasswords", std::nullopt, {}, kMx100, "Sign in with Google; your administrator may turn off app passwords.", "#4285F4"},
    {"grande", "Grande Communications (Astound)", Server{Host{Host::Fixed{"mail.grandecom.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.grandecom.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains101, {}, std::nullopt, "#6A2C91"},
    {"green", "Green", Server{Host{Host::Fixed{"imap.green.ch"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.green.ch"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains102, kMx102, "Use the mailbox password from the Green customer centre.", "#76B82A"},
    {"green-mailhosting", "Green Mailhosting", Server{Host{Host::Template{"imap.", ".green.ch"}}, 993, Security::Implicit}, Server{Host{Host::Template{"smtp.", ".green.ch"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx103, "The server names carry your own domain; check them in the customer centre.", "#76B82A"},
    {"hawaiian-telcom", "Hawaiian Telcom", Server{Host{Host::Fixed{"mail.hawaiiantel.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.hawaiiantel.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains104, kMx104, "Sign in with the full address and the mailbox password.", "#0072CE"},
    {"heart-internet", "Heart Internet", Server{Host{Host::Fixed{"mail.hostingplatform.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.hostingplatform.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx105, "Hosted mailboxes sign in with the full address.", "#E3004F"},
    {"hetzner", "Hetzner", Server{Host{Host::Fixed{"mail.your-server.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.your-server.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx106, "Sign in with the mailbox login name shown in konsoleH.", "#D50C2D"},
    {"hey", "HEY", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::NotUsed, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains107, kMx107, "No IMAP or POP; HEY works only in its own apps and on the web.", std::nullopt},
    {"hinet", "HiNet", Server{Host{Host::Fixed{"msa.hinet.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"msa.hinet.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains108, {}, "Sign in with the part of the address before the @.", "#00559E"},
    {"hispeed", "Hispeed", Server{Host{Host::Fixed{"imap.hispeed.ch"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.hispeed.ch"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains109, kMx109, "Hispeed mailboxes are run by Sunrise.", "#E20613"},
    {"hkbn", "HKBN Mail", Server{Host{Host::Fixed{"imap.hkbn.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.hkbn.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains110, kMx110, std::nullopt, "#DA1F3D"},
    {"hostinger", "Hostinger Email", Server{Host{Host::Fixed{"imap.hostinger.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.hostinger.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx111, "Sign in with the full address of the mailbox.", "#673DE6"},
    {"hostpoint", "Hostpoint", Server{Host{Host::Fixed{"imap.mail.hostpoint.ch"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"asmtp.mail.hostpoint.ch"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx112, "Sign in with the full address of the mailbox.", "#E30613"},
    {"hughesnet", "HughesNet", Server{Host{Host::Fixed{"mail.hughes.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.hughes.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains113, {}, std::nullopt, "#005DAA"},
    {"hushmail", "Hushmail", Server{Host{Host::Fixed{"imap.hushmail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.hushmail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://help.hushmail.com/hc/en-us/articles/360000183607"}, kDomains114, kMx114, "IMAP needs a plan that includes it; turn it on in the settings.", "#4C8FCB"},
    {"i-ua", "I.UA", Server{Host{Host::Fixed{"imap.i.ua"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.i.ua"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains115, kMx115, "Sign in with the part of the address before the @.", "#F39200"},
    {"icloud", "iCloud Mail", Server{Host{Host::Fixed{"imap.mail.me.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.me.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://account.apple.com/account/manage", std::nullopt, kDomains116, {}, "iCloud needs an app-specific password, which needs two-factor sign-in.", "#3693F3"},
    {"ig", "iG Mail", Server{Host{Host::Fixed{"imap.ig.com.br"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ig.com.br"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains117, kMx117, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"iinet", "iiNet", Server{Host{Host::Fixed{"mail.iinet.net.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.iinet.net.au"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains118, {}, "Use the mailbox password from iiNet Toolbox.", "#E30613"},
    {"inbox-lt", "Inbox.lt", Server{Host{Host::Fixed{"mail.inbox.lt"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.inbox.lt"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains119, kMx119, "Turn on IMAP in the Inbox.lt settings first.", "#0E76BC"},
    {"inbox-lv", "Inbox.lv", Server{Host{Host::Fixed{"mail.inbox.lv"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.inbox.lv"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://help.inbox.lv/imap"}, kDomains120, kMx120, "Turn on IMAP in the Inbox.lv settings first.", "#0E76BC"},
    {"indamail", "Indamail", Server{Host{Host::Fixed{"imap.indamail.hu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.indamail.hu"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains121, {}, std::nullopt, "#DD0031"},
    {"infomaniak-kmail", "Infomaniak kMail", Server{Host{Host::Fixed{"mail.infomaniak.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.infomaniak.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains122, kMx122, "Free kSuite addresses sign in with the full address.", "#0098FF"},
    {"infomaniak-mail", "Infomaniak Mail", Server{Host{Host::Fixed{"mail.infomaniak.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.infomaniak.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx123, "Hosted mailboxes sign in with the full address.", "#0098FF"},
    {"init7", "Init7", Server{Host{Host::Fixed{"mail.init7.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.init7.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, {}, kMx124, std::nullopt, "#E4032E"},
    {"interia", "Interia Poczta", Server{Host{Host::Fixed{"poczta.interia.pl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"poczta.interia.pl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://pomoc.poczta.interia.pl/hasla-aplikacji", std::optional<std::string_view>{"https://pomoc.poczta.interia.pl/"}, kDomains125, kMx125, "Turn on access for mail programs in the Interia settings first.", "#FFCB05"},
    {"internode", "Internode", Server{Host{Host::Fixed{"mail.internode.on.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.internode.on.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains126, kMx126, "Sign in with your Internode user name, the part before the @.", std::nullopt},
    {"ionos", "IONOS", Server{Host{Host::Fixed{"imap.ionos.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ionos.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx127, "Sign in with the full address of the mailbox.", "#003D8F"},
    {"iprimus", "iPrimus", Server{Host{Host::Fixed{"mail.iprimus.com.au"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.iprimus.com.au"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains128, {}, std::nullopt, std::nullopt},
    {"jaring", "Jaring", Server{Host{Host::Fixed{"mail.jaring.my"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.jaring.my"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains129, kMx129, "Sign in with the full address and the mailbox password.", "#0054A6"},
    {"jcom", "J:COM NET Mail", Server{Host{Host::Fixed{"imap.zaq.ne.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zaq.ne.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains130, kMx130, "Use the mail password from the J:COM contract papers.", "#E60012"},
    {"jubii", "Jubii", Server{Host{Host::Fixed{"imap.jubii.dk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.jubii.dk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains131, {}, std::nullopt, "#F39200"},
    {"juno", "Juno", Server{Host{Host::Fixed{"imap.juno.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.juno.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains132, kMx132, "IMAP needs a Juno Platinum plan; sign in with your member name.", "#F7941D"},
    {"kabelplus", "kabelplus", Server{Host{Host::Fixed{"mail.kabelplus.at"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.kabelplus.at"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains133, kMx133, std::nullopt, "#E30613"},
    {"kakao", "Kakao Mail", Server{Host{Host::Fixed{"imap.kakao.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.kakao.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, "https://accounts.kakao.com/weblogin/account/security", std::optional<std::string_view>{"https://cs.kakao.com/helps?service=175"}, kDomains134, {}, "Turn on IMAP in the Kakao Mail settings first.", "#FFCD00"},
    {"katamail", "Katamail", Server{Host{Host::Fixed{"imap.katamail.com"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.katamail.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains135, kMx135, "Sign in with the full address and the mailbox password.", "#FF6600"},
    {"kcom", "KCOM", Server{Host{Host::Fixed{"imap.karoo.co.uk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.karoo.co.uk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains136, kMx136, "Karoo addresses sign in with the full address.", "#EE7203"},
    {"kinghost", "KingHost", Server{Host{Host::Template{"imap.", ".kinghost.net"}}, 993, Security::Implicit}, Server{Host{Host::Template{"smtp.", ".kinghost.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, {}, kMx137, "The server names carry your own domain.", std::nullopt},
    {"kolab-now", "Kolab Now", Server{Host{Host::Fixed{"imap.kolabnow.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.kolabnow.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains138, {}, "Sign in with the full address.", "#E95D0F"},
    {"kpn", "KPN", Server{Host{Host::Fixed{"imap.kpnmail.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.kpnmail.nl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains139, kMx139, "Use the mailbox password set in MijnKPN.", "#00C300"},
    {"la-poste", "La Poste", Server{Host{Host::Fixed{"imap.laposte.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.laposte.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://compte.laposte.net/securite", std::optional<std::string_view>{"https://aide.laposte.net/"}, kDomains140, kMx140, "Turn on access for mail programs in the La Poste mail settings first.", "#FFC800"},
    {"lcn", "LCN", Server{Host{Host::Fixed{"mail.lcn.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.lcn.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx141, "Hosted mailboxes sign in with the full address.", "#0073B6"},
    {"libero", "Libero Mail", Server{Host{Host::Fixed{"imapmail.libero.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.libero.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains142, kMx142, "Use the full address and the Libero password.", "#0053A1"},
    {"librem-one", "Librem.one", Server{Host{Host::Fixed{"imap.librem.one"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.librem.one"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains143, kMx143, std::nullopt, "#4A86CF"},
    {"loopia", "Loopia", Server{Host{Host::Fixed{"mailcluster.loopia.se"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mailcluster.loopia.se"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx144, "Loopia uses one host for incoming and outgoing mail.", "#3C9D00"},
    {"luukku", "Luukku", Server{Host{Host::Fixed{"mail.luukku.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.luukku.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains145, {}, std::nullopt, "#E6007E"},
    {"lycos-com", "Lycos.com", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains146, kMx146, "Lycos mail is offered only in its own web pages.", std::nullopt},
    {"m-net", "M-net", Server{Host{Host::Fixed{"mail.mnet-online.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mnet-online.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains147, {}, "Settings come from the public autoconfiguration database.", "#E2001A"},
    {"madasafish", "Madasafish", Server{Host{Host::Fixed{"mail.madasafish.com"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.madasafish.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains148, kMx148, "Madasafish mail runs on the Plusnet platform.", std::nullopt},
    {"magenta", "Magenta", Server{Host{Host::Fixed{"imap.magenta.at"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.magenta.at"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains149, kMx149, "Former UPC addresses sign in with the full address.", std::nullopt},
    {"mail-bg", "Mail.bg", Server{Host{Host::Fixed{"imap.mail.bg"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.bg"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains150, {}, std::nullopt, "#1E88E5"},
    {"mail-com", "mail.com", Server{Host{Host::Fixed{"imap.mail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://support.mail.com/pop-imap/toggle.html"}, kDomains151, kMx151, "Turn on POP3 and IMAP access in the mail.com settings; IMAP needs a paid plan.", "#004788"},
    {"mail-de", "Mail.de", Server{Host{Host::Fixed{"imap.mail.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains152, kMx152, std::nullopt, "#0067B1"},
    {"mail-ee", "Mail.ee", Server{Host{Host::Fixed{"mail.mail.ee"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.mail.ee"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains153, {}, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"mail-kz", "Mail.kz", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains154, kMx154, "Mail.kz offers mail only in its own web pages.", std::nullopt},
    {"mail-ru", "Mail.ru", Server{Host{Host::Fixed{"imap.mail.ru"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.ru"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://account.mail.ru/user/2-step-auth/passwords/", std::nullopt, kDomains155, kMx155, "Mail.ru needs a password made for external programs.", "#005FF9"},
    {"mail2000", "Mail2000", Server{Host{Host::Fixed{"mail2000.com.tw"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail2000.com.tw"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains156, kMx156, std::nullopt, std::nullopt},
    {"mailbox-org", "mailbox.org", Server{Host{Host::Fixed{"imap.mailbox.org"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mailbox.org"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains157, {}, "Sign in with the full address.", "#076B41"},
    {"mailfence", "Mailfence", Server{Host{Host::Fixed{"imap.mailfence.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mailfence.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://kb.mailfence.com/"}, kDomains158, kMx158, "IMAP needs a paid plan and must be turned on in the settings.", "#0D5E8F"},
    {"mailo", "Mailo", Server{Host{Host::Fixed{"mail.mailo.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mailo.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains159, kMx159, std::nullopt, "#E84E0F"},
    {"meta-ua", "Meta.ua", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains160, {}, "Meta.ua mail is offered only in its own web pages.", std::nullopt},
    {"metronet", "Metronet", Server{Host{Host::Fixed{"mail.metronetinc.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.metronetinc.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains161, kMx161, "Sign in with the full address and the mailbox password.", "#6A1B9A"},
    {"microsoft-365", "Microsoft 365", std::nullopt, std::nullopt, Access::Microsoft, PasswordRule::NotUsed, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx162, "Work and school accounts sign in with Microsoft.", "#00A4EF"},
    {"microsoft-outlook", "Outlook.com", std::nullopt, std::nullopt, Access::Microsoft, PasswordRule::NotUsed, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains163, kMx163, "Personal Microsoft accounts sign in with Microsoft.", "#0078D4"},
    {"midco", "Midco", Server{Host{Host::Fixed{"mail.midco.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.midco.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains164, kMx164, std::nullopt, std::nullopt},
    {"migadu", "Migadu", Server{Host{Host::Fixed{"imap.migadu.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.migadu.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx165, "Sign in with the full address of the mailbox.", "#5A4FCF"},
    {"mopera", "mopera U", Server{Host{Host::Fixed{"mail.mopera.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.mopera.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains166, kMx166, std::nullopt, "#CC0033"},
    {"movistar", "Movistar", Server{Host{Host::Fixed{"imap.movistar.es"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.movistar.es"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains167, {}, std::nullopt, "#019DF4"},
    {"mozcom", "Mozcom", Server{Host{Host::Fixed{"mail.mozcom.com"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.mozcom.com"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains168, kMx168, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"mts", "mts (Telekom Srbija)", Server{Host{Host::Fixed{"mail.mts.rs"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.mts.rs"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains169, {}, std::nullopt, "#E30613"},
    {"murena", "Murena Mail", Server{Host{Host::Fixed{"mail.murena.io"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.murena.io"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains170, kMx170, "Sign in with the full address.", "#0086FF"},
    {"mweb", "MWEB", Server{Host{Host::Fixed{"imap.mweb.co.za"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mweb.co.za"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains171, kMx171, "Sign in with your MWEB user name, the part before the @.", "#E30613"},
    {"mynet", "Mynet", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains172, {}, "Mynet mail is offered only in its own web pages.", "#FFD400"},
    {"mythic-beasts", "Mythic Beasts", Server{Host{Host::Fixed{"mail.mythic-beasts.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp-auth.mythic-beasts.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx173, "Sign in with the mailbox name from the control panel.", std::nullopt},
    {"namecheap", "Namecheap Private Email", Server{Host{Host::Fixed{"mail.privateemail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.privateemail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx174, "Sign in with the full address of the mailbox.", "#DE3723"},
    {"nate", "Nate Mail", Server{Host{Host::Fixed{"imap.nate.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.nate.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains175, kMx175, "Turn on IMAP in the Nate settings; sign in with your Nate ID.", std::nullopt},
    {"naver", "Naver Mail", Server{Host{Host::Fixed{"imap.naver.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.naver.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, "https://nid.naver.com/user2/help/appPassword", std::optional<std::string_view>{"https://help.naver.com/service/5640/"}, kDomains176, kMx176, "Turn on IMAP in Naver Mail; with 2-step sign-in use an app password.", "#03C75A"},
    {"naver-works", "NAVER WORKS", Server{Host{Host::Fixed{"imap.worksmobile.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.worksmobile.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx177, "Your administrator must allow IMAP for mail programs.", "#00C73C"},
    {"neomailbox", "Neomailbox", Server{Host{Host::Fixed{"imap.neomailbox.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.neomailbox.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains178, {}, std::nullopt, std::nullopt},
    {"netcologne", "NetCologne", Server{Host{Host::Fixed{"imap.netcologne.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.netcologne.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains179, kMx179, "Settings come from the public autoconfiguration database.", "#E2001A"},
    {"netease-126", "126 Mail", Server{Host{Host::Fixed{"imap.126.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.126.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://help.mail.163.com/faq.do?m=list&categoryID=90", std::optional<std::string_view>{"https://help.mail.163.com/"}, kDomains180, kMx180, "Turn on IMAP and use the authorisation code, not the account password.", "#1C7B38"},
    {"netease-163", "163 Mail", Server{Host{Host::Fixed{"imap.163.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.163.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://help.mail.163.com/faq.do?m=list&categoryID=90", std::optional<std::string_view>{"https://help.mail.163.com/"}, kDomains181, kMx181, "Turn on IMAP and use the authorisation code, not the account password.", "#D6282C"},
    {"netease-188", "188 Mail", Server{Host{Host::Fixed{"imap.188.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.188.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains182, kMx182, "Turn on IMAP and use the authorisation code, not the account password.", "#C4A150"},
    {"netease-enterprise", "NetEase Enterprise Mail", Server{Host{Host::Fixed{"imap.qiye.163.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.qiye.163.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx183, "Enterprise mailboxes sign in with the full address.", "#D6282C"},
    {"netease-free-business", "NetEase Free Business Mail", Server{Host{Host::Fixed{"imap.ym.163.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ym.163.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx184, std::nullopt, "#D6282C"},
    {"netease-vip", "NetEase VIP Mail", Server{Host{Host::Fixed{"imap.vip.163.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.vip.163.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains185, kMx185, "Use the authorisation code from the VIP mail settings.", "#C4A150"},
    {"netease-yeah", "Yeah.net", Server{Host{Host::Fixed{"imap.yeah.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.yeah.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains186, kMx186, "Turn on IMAP and use the authorisation code, not the account password.", std::nullopt},
    {"netscape", "Netscape.net", Server{Host{Host::Fixed{"imap.aol.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.aol.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://login.aol.com/account/security", std::nullopt, kDomains187, kMx187, "Netscape mail runs on AOL and needs an app password.", std::nullopt},
    {"netvigator", "Netvigator", Server{Host{Host::Fixed{"imap.netvigator.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.netvigator.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains188, kMx188, std::nullopt, "#00A0E9"},
    {"network-solutions", "Network Solutions", Server{Host{Host::Template{"imap.", ".netsolmail.net"}}, 993, Security::Implicit}, Server{Host{Host::Template{"smtp.", ".netsolmail.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx189, "The server names carry your own domain.", "#2A6EBB"},
    {"netzero", "NetZero", Server{Host{Host::Fixed{"imap.netzero.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.netzero.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains190, {}, "IMAP needs a paid plan; sign in with your member name.", "#005DAB"},
    {"nic-email", "NIC eMail", Server{Host{Host::Fixed{"imap.nic.ru"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.nic.ru"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx191, "Hosted mailboxes sign in with the full address.", "#0071BC"},
    {"nifty", "@nifty", Server{Host{Host::Fixed{"imap.nifty.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.nifty.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains192, kMx192, "Sign in with the @nifty ID from your contract papers.", "#FFCC00"},
    {"nordnet", "Nordnet", Server{Host{Host::Fixed{"imap.nordnet.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.nordnet.fr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains193, kMx193, "Settings come from the public autoconfiguration database.", "#EB6608"},
    {"norlys", "Norlys", Server{Host{Host::Fixed{"mail.norlys.dk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.norlys.dk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains194, {}, std::nullopt, "#00A651"},
    {"northwestel", "Northwestel", Server{Host{Host::Fixed{"mail.nwtel.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.nwtel.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains195, kMx195, std::nullopt, "#004B87"},
    {"numericable", "Numericable", Server{Host{Host::Fixed{"imap.numericable.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.numericable.fr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains196, kMx196, "Sign in with the full address and the mailbox password.", "#E4003A"},
    {"o2", "O2 Mail", Server{Host{Host::Fixed{"imap.o2mail.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.o2mail.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains197, {}, std::nullopt, std::nullopt},
    {"o2-poczta", "o2 Poczta", Server{Host{Host::Fixed{"poczta.o2.pl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"poczta.o2.pl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://poczta.o2.pl/ustawienia/hasla-aplikacji", std::optional<std::string_view>{}, kDomains198, kMx198, "Turn on access for mail programs in the o2 Poczta settings.", "#0A7CFF"},
    {"ocn", "OCN", Server{Host{Host::Fixed{"imap.ocn.ne.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ocn.ne.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains199, {}, "Use the mail password from the OCN contract papers.", "#0050A0"},
    {"onet", "Onet Poczta", Server{Host{Host::Fixed{"imap.poczta.onet.pl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.poczta.onet.pl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://konto.onet.pl/hasla-aplikacji", std::optional<std::string_view>{"https://pomoc.onet.pl/"}, kDomains200, kMx200, "Turn on IMAP access in the Onet Poczta settings first.", "#0C5FB4"},
    {"ooredoo", "Ooredoo Qatar", Server{Host{Host::Fixed{"mail.qatar.net.qa"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.qatar.net.qa"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains201, kMx201, std::nullopt, "#ED1C24"},
    {"optimum", "Optimum", Server{Host{Host::Fixed{"mail.optimum.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.optimum.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains202, {}, "Optimum mail uses the full address and the mail password.", "#F68D2E"},
    {"optusnet", "Optusnet.com.au", Server{Host{Host::Fixed{"mail.optusnet.com.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.optusnet.com.au"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains203, kMx203, std::nullopt, "#00A0AF"},
    {"orange", "Orange", Server{Host{Host::Fixed{"imap.orange.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.orange.fr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains204, kMx204, "Use the mail password from your Orange account.", "#FF7900"},
    {"orcon", "Orcon", Server{Host{Host::Fixed{"mail.orcon.net.nz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.orcon.net.nz"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains205, kMx205, "Sign in with the full address and the mailbox password.", "#E5007E"},
    {"orion", "Orion Telekom", Server{Host{Host::Fixed{"mail.orion.rs"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.orion.rs"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains206, {}, std::nullopt, std::nullopt},
    {"otenet", "OTEnet", Server{Host{Host::Fixed{"imap.otenet.gr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.otenet.gr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains207, kMx207, std::nullopt, std::nullopt},
    {"ovh-ca", "OVHcloud", Server{Host{Host::Fixed{"ssl0.ovh.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"ssl0.ovh.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx208, "Hosted mailboxes sign in with the full address.", "#000E9C"},
    {"ovh-eu", "OVHcloud", Server{Host{Host::Fixed{"ssl0.ovh.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"ssl0.ovh.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx209, "Hosted mailboxes sign in with the full address.", "#000E9C"},
    {"plala", "ぷらら (Plala)", Server{Host{Host::Fixed{"imap.plala.or.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.plala.or.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains210, kMx210, "Sign in with the mail account name from your Plala contract papers.", "#D7000F"},
    {"plusnet", "Plusnet", Server{Host{Host::Fixed{"mail.plus.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.plus.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains211, {}, "Use the mailbox password set in the Plusnet member centre.", "#E10098"},
    {"pobox", "Pobox", Server{Host{Host::Fixed{"mail.pobox.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.pobox.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains212, kMx212, "Mailboxes on Pobox use one host for both ways.", "#1A5C8C"},
    {"polarismail", "PolarisMail", Server{Host{Host::Fixed{"imap.polarismail.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.polarismail.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx213, "Sign in with the full address.", std::nullopt},
    {"portugalmail", "Portugalmail", Server{Host{Host::Fixed{"imap.portugalmail.pt"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.portugalmail.pt"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains214, kMx214, "Sign in with the full address and the mailbox password.", "#009639"},
    {"post-lu", "POST Luxembourg", Server{Host{Host::Fixed{"mail.pt.lu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.pt.lu"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains215, {}, std::nullopt, "#FFCC00"},
    {"postecert", "PosteCert", Server{Host{Host::Fixed{"imaps.postecert.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"relay.postecert.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains216, kMx216, "Certified mail: messages sent from here carry legal receipts.", "#0047BB"},
    {"postecertifica", "Postecertifica", Server{Host{Host::Fixed{"mail.postecert.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.postecert.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains217, kMx217, "Certified mail: messages sent from here carry legal receipts.", "#0047BB"},
    {"posteo", "Posteo", Server{Host{Host::Fixed{"posteo.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"posteo.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains218, {}, "Posteo uses one host for incoming and outgoing mail.", std::nullopt},
    {"proton", "Proton Mail", std::nullopt, std::nullopt, Access::Bridge, PasswordRule::AppPassword, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains219, kMx219, "Proton Mail needs Proton Mail Bridge running on this computer.", "#6D4AFF"},
    {"proton-business", "Proton Mail for Business", std::nullopt, std::nullopt, Access::Bridge, PasswordRule::AppPassword, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx220, "Proton Mail needs Proton Mail Bridge running on this computer.", "#6D4AFF"},
    {"proximus", "Proximus", Server{Host{Host::Fixed{"imap.proximus.be"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"relay.proximus.be"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains221, kMx221, "Use the mailbox password from MyProximus.", "#5C2D91"},
    {"purelymail", "Purelymail", Server{Host{Host::Fixed{"imap.purelymail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.purelymail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx222, "Sign in with the full address.", std::nullopt},
    {"qq", "QQ Mail", Server{Host{Host::Fixed{"imap.qq.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.qq.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://service.mail.qq.com/detail/0/75", std::optional<std::string_view>{"https://service.mail.qq.com/detail/0/310"}, kDomains223, kMx223, "Turn on IMAP and use the authorisation code from QQ Mail settings.", "#12B7F5"},
    {"r7", "R7 Mail", Server{Host{Host::Fixed{"imap.r7.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.r7.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains224, kMx224, std::nullopt, "#1D3F9E"},
    {"rackspace", "Rackspace Email", Server{Host{Host::Fixed{"secure.emailsrvr.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"secure.emailsrvr.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx225, "Sign in with the full address of the mailbox.", "#C40022"},
    {"rakuten", "Rakuten Mail (楽メール)", Server{Host{Host::Fixed{"imap.rakuten.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.rakuten.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains226, kMx226, "Sign in with the full address and the mailbox password.", "#BF0000"},
    {"rambler", "Rambler Mail", Server{Host{Host::Fixed{"imap.rambler.ru"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.rambler.ru"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://id.rambler.ru/account/apps", std::optional<std::string_view>{"https://help.rambler.ru/mail/mail-pochtovye-klienty/"}, kDomains227, {}, "Allow access for mail programs in the Rambler mail settings.", "#315EFB"},
    {"rcn", "RCN (Astound Broadband)", Server{Host{Host::Fixed{"mail.rcn.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.rcn.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains228, kMx228, std::nullopt, "#6A2C91"},
    {"rediffmail", "Rediffmail", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains229, {}, "Free Rediffmail offers POP only.", "#E31E24"},
    {"rediffmail-pro", "Rediffmail Pro", Server{Host{Host::Fixed{"imap.rediffmailpro.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.rediffmailpro.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx230, "Sign in with the full address of the mailbox.", std::nullopt},
    {"register365", "Register365", Server{Host{Host::Fixed{"mail.register365.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.register365.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx231, "Hosted mailboxes sign in with the full address.", std::nullopt},
    {"riseup", "Riseup", Server{Host{Host::Fixed{"mail.riseup.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.riseup.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains232, kMx232, "Riseup uses one host for incoming and outgoing mail.", "#E4002B"},
    {"roadrunner", "Spectrum (Road Runner)", Server{Host{Host::Fixed{"mail.twc.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.twc.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains233, kMx233, "Road Runner addresses sign in with the full address.", "#0099D8"},
    {"rogers", "Rogers Mail", Server{Host{Host::Fixed{"imap.broadband.rogers.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.broadband.rogers.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains234, kMx234, "Rogers mail runs on the Yahoo platform.", "#DA291C"},
    {"runbox", "Runbox", Server{Host{Host::Fixed{"mail.runbox.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.runbox.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://runbox.com/mail/account_security", std::nullopt, kDomains235, kMx235, "Runbox uses one host for incoming and outgoing mail.", "#1E5294"},
    {"sakura", "Sakura Internet", Server{Host{Host::Account{}}, 993, Security::Implicit}, Server{Host{Host::Account{}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains236, {}, "The server name is your own account's name at sakura.ne.jp.", "#F27398"},
    {"sapo", "SAPO Mail", Server{Host{Host::Fixed{"imap.sapo.pt"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sapo.pt"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains237, kMx237, std::nullopt, "#73BF44"},
    {"scarlet", "Scarlet", Server{Host{Host::Fixed{"imap.scarlet.be"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.scarlet.be"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains238, kMx238, "Settings come from the public autoconfiguration database.", "#E2001A"},
    {"sdf", "SDF", Server{Host{Host::Fixed{"mx.sdf.org"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mx.sdf.org"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains239, {}, "Sign in with your SDF login name.", std::nullopt},
    {"seednet", "Seednet Mail", Server{Host{Host::Fixed{"imap.seed.net.tw"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.seed.net.tw"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains240, kMx240, std::nullopt, "#F08300"},
    {"seznam", "Seznam Email", Server{Host{Host::Fixed{"imap.seznam.cz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.seznam.cz"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://napoveda.seznam.cz/cz/email/imap-pop3-smtp/"}, kDomains241, kMx241, "Allow access for mail programs in the Seznam mail settings.", "#CC0000"},
    {"sfr", "SFR", Server{Host{Host::Fixed{"imap.sfr.fr"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sfr.fr"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains242, kMx242, "Use the mail password from your SFR account.", std::nullopt},
    {"shaw", "Shaw Mail", Server{Host{Host::Fixed{"imap.shaw.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.shaw.ca"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains243, kMx243, "Shaw mail now runs for Rogers.", "#0097D6"},
    {"sify-com", "Sify.com", Server{Host{Host::Fixed{"mail.sify.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.sify.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains244, {}, std::nullopt, "#D71920"},
    {"siminn", "Síminn", Server{Host{Host::Fixed{"imap.simnet.is"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.simnet.is"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains245, kMx245, std::nullopt, "#0044AA"},
    {"sina", "Sina Mail", Server{Host{Host::Fixed{"imap.sina.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sina.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://mail.sina.com.cn/setting/clientpassword", std::nullopt, kDomains246, kMx246, "Turn on IMAP and use the authorisation code from Sina Mail settings.", "#E6162D"},
    {"sina-enterprise", "Sina Enterprise Mail", Server{Host{Host::Fixed{"imap.sina.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sina.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx247, "Sign in with the full address and the mailbox password.", "#E6162D"},
    {"sina-vip", "Sina VIP Mail", Server{Host{Host::Fixed{"imap.vip.sina.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.vip.sina.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains248, kMx248, "Turn on IMAP and use the authorisation code from the VIP settings.", "#E6162D"},
    {"singnet", "SingNet", Server{Host{Host::Fixed{"mail.singnet.com.sg"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.singnet.com.sg"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains249, kMx249, std::nullopt, "#E4002B"},
    {"siol", "Siol", Server{Host{Host::Fixed{"mail.siol.net"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.siol.net"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains250, {}, std::nullopt, std::nullopt},
    {"siteground", "SiteGround", Server{Host{Host::Template{"mail.", ""}}, 993, Security::Implicit}, Server{Host{Host::Template{"mail.", ""}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, {}, kMx251, "Use the server name from Site Tools if the domain's own name fails.", "#6164FF"},
    {"sky", "Sky", Server{Host{Host::Fixed{"imap.tools.sky.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tools.sky.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains252, kMx252, "Sky mail uses the full address and the Sky ID password.", "#0072C9"},
    {"slingshot", "Slingshot", Server{Host{Host::Fixed{"mail.slingshot.co.nz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.slingshot.co.nz"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains253, kMx253, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"so-net", "So-net", Server{Host{Host::Fixed{"imap.so-net.ne.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.so-net.ne.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Issued, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains254, kMx254, "Sign in with the user ID from your So-net contract papers.", "#0067B0"},
    {"softbank-mms", "SoftBank S!メール (MMS)", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains255, {}, "MMS mail is read only in the phone's own message app.", "#FFD700"},
    {"softbank-mobile", "SoftBank Eメール(i)", Server{Host{Host::Fixed{"imap.softbank.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.softbank.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains256, kMx256, "Set the mail program password in My SoftBank first.", "#FFD700"},
    {"sohu", "Sohu Mail", Server{Host{Host::Fixed{"imap.sohu.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sohu.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains257, {}, "Turn on IMAP and use the separate password from Sohu settings.", "#FFD100"},
    {"sonic", "Sonic", Server{Host{Host::Fixed{"mail.sonic.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sonic.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains258, kMx258, "Sign in with your Sonic user name, the part before the @.", "#0072BC"},
    {"soverin", "Soverin", Server{Host{Host::Fixed{"imap.soverin.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.soverin.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx259, "Sign in with the full address.", std::nullopt},
    {"spectrum", "Spectrum (Charter)", Server{Host{Host::Fixed{"mobile.charter.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mobile.charter.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains260, kMx260, "Charter addresses sign in with the full address.", "#0099D8"},
    {"spintel", "SpinTel", Server{Host{Host::Fixed{"mail.spin.net.au"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.spin.net.au"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains261, {}, std::nullopt, std::nullopt},
    {"startmail", "StartMail", Server{Host{Host::Fixed{"imap.startmail.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.startmail.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://support.startmail.com/hc/en-us/articles/360007101293", std::nullopt, kDomains262, kMx262, "StartMail needs a password made for mail programs.", "#2E2E2E"},
    {"sunrise", "Sunrise", Server{Host{Host::Fixed{"imap.sunrise.ch"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.sunrise.ch"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains263, kMx263, std::nullopt, "#E20613"},
    {"systemli", "Systemli.org", Server{Host{Host::Fixed{"mail.systemli.org"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.systemli.org"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains264, {}, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"t-2", "T-2", Server{Host{Host::Fixed{"mail.t-2.net"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.t-2.net"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains265, kMx265, std::nullopt, std::nullopt},
    {"t-online", "T-Online", Server{Host{Host::Fixed{"secureimap.t-online.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"securesmtp.t-online.de"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://www.telekom.de/hilfe/festnetz-internet-tv/e-mail/e-mail-passwort", std::nullopt, kDomains266, kMx266, "Use the separate mail password from the Telekom customer centre.", "#E20074"},
    {"t-online-business", "T-Online", Server{Host{Host::Fixed{"imap.t-online.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.t-online.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains267, kMx267, "Business mailboxes need a mail password with two-factor sign-in.", std::nullopt},
    {"talktalk", "TalkTalk Mail", Server{Host{Host::Fixed{"mail.talktalk.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.talktalk.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains268, kMx268, std::nullopt, "#A1007C"},
    {"tbaytel", "Tbaytel", Server{Host{Host::Fixed{"mail.tbaytel.net"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.tbaytel.net"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains269, {}, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"tds", "TDS Telecom", Server{Host{Host::Fixed{"mail.tds.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tds.net"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains270, kMx270, std::nullopt, "#0073CF"},
    {"telecable", "Telecable", Server{Host{Host::Fixed{"imap.telecable.es"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.telecable.es"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains271, kMx271, std::nullopt, std::nullopt},
    {"telenet", "Telenet", Server{Host{Host::Fixed{"imap.telenet.be"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.telenet.be"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains272, kMx272, "Use the mailbox password set in Mijn Telenet.", "#FFC421"},
    {"telenor", "Telenor", Server{Host{Host::Fixed{"imap.online.no"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.online.no"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains273, {}, "Sign in with the full address and the mailbox password.", "#00ADEF"},
    {"telia", "Telia", Server{Host{Host::Fixed{"mailin.telia.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mailout.telia.com"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains274, kMx274, std::nullopt, "#990AE3"},
    {"telkom", "Telkom", Server{Host{Host::Fixed{"mail.telkomsa.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.telkomsa.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains275, kMx275, std::nullopt, "#0072BC"},
    {"telmex", "Telmex Infinitum Mail", Server{Host{Host::Fixed{"imap.prodigy.net.mx"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.prodigy.net.mx"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains276, {}, std::nullopt, "#009FE3"},
    {"telstra", "Telstra Mail", Server{Host{Host::Fixed{"imap.telstra.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.telstra.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains277, kMx277, "Telstra mail uses the full address and the mail password.", "#0099F8"},
    {"telus", "TELUS", std::nullopt, std::nullopt, Access::Google, PasswordRule::NotUsed, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains278, kMx278, "Mail runs on Google: sign in with your TELUS Google Account, not a mail password.", "#4B286D"},
    {"tencent-exmail", "Tencent Exmail", Server{Host{Host::Fixed{"imap.exmail.qq.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.exmail.qq.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx279, "Turn on IMAP in the Exmail settings; with WeChat sign-in use a client password.", std::nullopt},
    {"terra", "Terra Mail", Server{Host{Host::Fixed{"imap.terra.com.br"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.terra.com.br"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains280, kMx280, "Sign in with the full address and the mailbox password.", "#FF6B00"},
    {"thexyz", "Thexyz", Server{Host{Host::Fixed{"mail.thexyz.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.thexyz.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx281, "Sign in with the full address.", std::nullopt},
    {"tim", "TIM Mail", Server{Host{Host::Fixed{"imap.tim.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tim.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains282, {}, std::nullopt, "#004691"},
    {"tiscali", "Tiscali Mail", Server{Host{Host::Fixed{"imap.tiscali.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tiscali.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains283, kMx283, std::nullopt, "#005DAA"},
    {"titan", "Titan", Server{Host{Host::Fixed{"imap.titan.email"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.titan.email"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx284, "Sign in with the full address of the mailbox.", "#3F46DA"},
    {"titan-email", "Titan Email", Server{Host{Host::Fixed{"imap0001.titan.email"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp0001.titan.email"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx285, "Sign in with the full address of the mailbox.", "#3F46DA"},
    {"tng", "TNG", Server{Host{Host::Fixed{"mail.tng.de"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.tng.de"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains286, {}, "Settings come from the public autoconfiguration database.", std::nullopt},
    {"tom-com", "Tom.com", Server{Host{Host::Fixed{"imap.tom.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tom.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://mail.tom.com/"}, kDomains287, kMx287, "Turn on IMAP in the Tom mail settings and use the client password.", "#E60012"},
    {"tpg", "TPG", Server{Host{Host::Fixed{"mail.tpg.com.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.tpg.com.au"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains288, kMx288, "Sign in with your TPG user name, the part before the @.", "#4A1E82"},
    {"transip", "TransIP", Server{Host{Host::Fixed{"imap.transip.email"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.transip.email"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx289, "Sign in with the full address of the mailbox.", "#005BAB"},
    {"tuta", "Tuta Mail", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::NotUsed, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains290, {}, "No IMAP; Tuta mail is read only in its own apps.", "#850122"},
    {"uk2", "UK2", Server{Host{Host::Fixed{"mail.uk2.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.uk2.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx291, "Hosted mailboxes sign in with the full address.", std::nullopt},
    {"ukr-net", "Ukr.net", Server{Host{Host::Fixed{"imap.ukr.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ukr.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://accounts.ukr.net/apps", std::optional<std::string_view>{"https://mail.ukr.net/"}, kDomains292, kMx292, "Allow access for mail programs and use the app password from settings.", std::nullopt},
    {"une", "Tigo Une", Server{Host{Host::Fixed{"mail.une.net.co"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.une.net.co"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains293, kMx293, std::nullopt, "#00377B"},
    {"uol", "UOL Mail", Server{Host{Host::Fixed{"imap.uol.com.br"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.uol.com.br"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains294, {}, "Turn on external program access in UOL Mail settings first.", "#F39200"},
    {"usa-net", "USA.NET", Server{Host{Host::Fixed{"imap.usa.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.postoffice.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains295, kMx295, std::nullopt, std::nullopt},
    {"verizon", "Verizon", Server{Host{Host::Fixed{"imap.aol.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.aol.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://login.aol.com/account/security", std::nullopt, kDomains296, kMx296, "Verizon mail runs on AOL and needs an AOL app password.", "#CD040B"},
    {"videotron", "Videotron", Server{Host{Host::Fixed{"imap.videotron.ca"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.videotron.ca"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains297, kMx297, "Sign in with the full address and the mailbox password.", "#FFD200"},
    {"viettel", "Viettel Mail", Server{Host{Host::Fixed{"mail.viettel.vn"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.viettel.vn"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains298, {}, std::nullopt, "#E40046"},
    {"virgilio", "Virgilio Mail", Server{Host{Host::Fixed{"in.virgilio.it"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"out.virgilio.it"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains299, kMx299, std::nullopt, "#0094D9"},
    {"virgin-media", "Virgin Media", Server{Host{Host::Fixed{"imap.virginmedia.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.virginmedia.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains300, kMx300, "Sign in with the full address and the mailbox password.", "#C3002F"},
    {"virgin-media-blueyonder", "Virgin Media (Blueyonder)", Server{Host{Host::Fixed{"imap.virginmedia.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.virginmedia.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains301, kMx301, std::nullopt, "#C3002F"},
    {"virgin-media-ntlworld", "Virgin Media (NTL World)", Server{Host{Host::Fixed{"imap.ntlworld.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ntlworld.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains302, {}, std::nullopt, std::nullopt},
    {"vivaldi", "Vivaldi Webmail", Server{Host{Host::Fixed{"imap.vivaldi.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.vivaldi.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains303, kMx303, "Vivaldi mail needs enough forum activity before IMAP is allowed.", "#EF3939"},
    {"vk-workmail", "VK WorkMail", Server{Host{Host::Fixed{"imap.mail.ru"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.ru"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx304, "Business mailboxes sign in with the full address.", "#0077FF"},
    {"vk-workspace", "VK WorkSpace", Server{Host{Host::Fixed{"imap.mail.ru"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.ru"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, {}, kMx305, "Business mailboxes sign in with the full address.", "#0077FF"},
    {"vodafone", "Vodafone", Server{Host{Host::Fixed{"imap.vodafonemail.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.vodafonemail.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains306, kMx306, std::nullopt, "#E60000"},
    {"volny-cz", "Volny.cz", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains307, {}, "Free Volny mailboxes are read only in the web pages.", std::nullopt},
    {"voyager", "Voyager", Server{Host{Host::Fixed{"imap.voyager.net.nz"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"smtp.voyager.net.nz"}}, 25, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains308, kMx308, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"walla", "Walla.co.il", Server{Host{Host::Fixed{"imap.walla.co.il"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.walla.co.il"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains309, {}, std::nullopt, "#E2001A"},
    {"web-de", "WEB.DE", Server{Host{Host::Fixed{"imap.web.de"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.web.de"}}, 587, Security::Starttls}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://hilfe.web.de/pop-imap/einschalten.html"}, kDomains310, kMx310, "Turn on POP3 and IMAP access in the WEB.DE settings first.", "#FFD800"},
    {"westnet", "Westnet", Server{Host{Host::Fixed{"mail.westnet.com.au"}}, 143, Security::Starttls}, Server{Host{Host::Fixed{"mail.westnet.com.au"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::LocalPart, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains311, kMx311, std::nullopt, std::nullopt},
    {"windstream", "Kinetic (Windstream)", Server{Host{Host::Fixed{"imap.windstream.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.windstream.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains312, kMx312, "Sign in with the full address and the mailbox password.", "#0078C1"},
    {"wo", "Wo Mail", Server{Host{Host::Fixed{"imap.wo.cn"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.wo.cn"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{}, kDomains313, {}, "Turn on IMAP in the Wo Mail settings first.", "#E60027"},
    {"wow", "WOW!", Server{Host{Host::Fixed{"mail.wowway.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.wowway.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains314, kMx314, std::nullopt, "#FFC20E"},
    {"wp", "WP Poczta", Server{Host{Host::Fixed{"imap.wp.pl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.wp.pl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://profil.wp.pl/hasla-aplikacji", std::optional<std::string_view>{"https://pomoc.wp.pl/"}, kDomains315, kMx315, "Turn on access for mail programs in the WP Poczta settings.", std::nullopt},
    {"xplore", "Xplore", Server{Host{Host::Fixed{"mail.xplornet.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.xplornet.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains316, kMx316, std::nullopt, "#003A70"},
    {"xs4all", "XS4ALL", Server{Host{Host::Fixed{"imap.xs4all.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.xs4all.nl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains317, {}, "Sign in with the full address and the mailbox password.", "#002C5F"},
    {"xserver", "XServer", Server{Host{Host::Account{}}, 993, Security::Implicit}, Server{Host{Host::Account{}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, {}, kMx318, "The server name is shown in your XServer account panel.", "#1B5FA6"},
    {"xtra", "Xtra Mail", Server{Host{Host::Fixed{"imap.xtra.co.nz"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.xtra.co.nz"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains319, kMx319, std::nullopt, "#005EB8"},
    {"yaani", "YaaniMail", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains320, kMx320, "YaaniMail is read only in its own apps.", std::nullopt},
    {"yahoo", "Yahoo Mail", Server{Host{Host::Fixed{"imap.mail.yahoo.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.yahoo.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://login.yahoo.com/account/security", std::nullopt, kDomains321, kMx321, "Yahoo asks for an app password made in its account security page.", "#6001D2"},
    {"yahoo-japan", "Yahoo! JAPAN Mail", Server{Host{Host::Fixed{"imap.mail.yahoo.co.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.mail.yahoo.co.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://support.yahoo-net.jp/PccMail/s/article/H000007321"}, kDomains322, kMx322, "Turn on IMAP access in the Yahoo! JAPAN mail settings first.", "#FF0033"},
    {"yandex", "Yandex Mail", Server{Host{Host::Fixed{"imap.yandex.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.yandex.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://id.yandex.com/security/app-passwords", std::optional<std::string_view>{"https://yandex.com/support/mail/mail-clients/others.html"}, kDomains323, kMx323, "Turn on IMAP access in Yandex Mail and use an app password.", "#FC3F1D"},
    {"yandex-360", "Yandex 360", Server{Host{Host::Fixed{"imap.yandex.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.yandex.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, "https://id.yandex.com/security/app-passwords", std::nullopt, {}, kMx324, "Business mailboxes on Yandex 360 need an app password.", "#FC3F1D"},
    {"ymobile", "Y!mobile Mail (MMS)", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains325, {}, "MMS mail is read only in the phone's own message app.", "#FF0033"},
    {"yousee", "YouSee", Server{Host{Host::Fixed{"mail.yousee.dk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"mail.yousee.dk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains326, kMx326, std::nullopt, "#00C4CC"},
    {"zaclys", "Zaclys", Server{Host{Host::Fixed{"imap.zaclys.net"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zaclys.net"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains327, kMx327, "Sign in with the full address and the mailbox password.", std::nullopt},
    {"zeelandnet", "ZeelandNet", Server{Host{Host::Fixed{"imap.zeelandnet.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zeelandnet.nl"}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, kDomains328, {}, std::nullopt, std::nullopt},
    {"zen", "Zen Internet", Server{Host{Host::Fixed{"imap.zen.co.uk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zen.co.uk"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains329, kMx329, std::nullopt, "#A2C037"},
    {"ziggo", "Ziggo", Server{Host{Host::Fixed{"imap.ziggo.nl"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.ziggo.nl"}}, 587, Security::Starttls}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains330, kMx330, "Use the mailbox password set in Mijn Ziggo.", "#F48C00"},
    {"zipmail", "Zipmail.com.br", std::nullopt, std::nullopt, Access::NoImap, PasswordRule::Mailbox, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains331, kMx331, "Free Zipmail mailboxes are read only in the web pages.", std::nullopt},
    {"zoho-au", "Zoho Mail Australia", Server{Host{Host::Fixed{"imappro.zoho.com.au"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtppro.zoho.com.au"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://accounts.zoho.com.au/home#security/app_password", std::optional<std::string_view>{"https://www.zoho.com/mail/help/imap-access.html"}, {}, kMx332, "Turn on IMAP in Zoho settings; with two-factor sign-in use an app password.", "#E42527"},
    {"zoho-com", "Zoho Mail", Server{Host{Host::Fixed{"imap.zoho.com"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zoho.com"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://accounts.zoho.com/home#security/app_password", std::optional<std::string_view>{"https://www.zoho.com/mail/help/imap-access.html"}, kDomains333, kMx333, "Turn on IMAP in Zoho settings; with two-factor sign-in use an app password.", "#E42527"},
    {"zoho-eu", "Zoho Mail (Europe)", Server{Host{Host::Fixed{"imap.zoho.eu"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zoho.eu"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, "https://accounts.zoho.eu/home#security/app_password", std::optional<std::string_view>{"https://www.zoho.com/mail/help/imap-access.html"}, kDomains334, {}, "Turn on IMAP in Zoho settings; with two-factor sign-in use an app password.", "#E42527"},
    {"zoho-in", "Zoho Mail (India)", Server{Host{Host::Fixed{"imap.zoho.in"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zoho.in"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://www.zoho.com/mail/help/imap-access.html"}, kDomains335, kMx335, "Turn on IMAP in Zoho settings; with two-factor sign-in use an app password.", "#E42527"},
    {"zoho-jp", "Zoho Mail Japan", Server{Host{Host::Fixed{"imap.zoho.jp"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zoho.jp"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPasswordTwoFactor, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::optional<std::string_view>{"https://www.zoho.com/mail/help/imap-access.html"}, {}, kMx336, "Turn on IMAP in Zoho settings; with two-factor sign-in use an app password.", "#E42527"},
    {"zone", "Zone", Server{Host{Host::Account{}}, 993, Security::Implicit}, Server{Host{Host::Account{}}, 465, Security::Implicit}, Access::Password, PasswordRule::Mailbox, Login::Address, DiscoverySource::Autoconfig, std::nullopt, std::nullopt, {}, kMx337, "The server name is shown in your Zone account panel.", "#F05A28"},
    {"zoznam", "Zoznam Email", Server{Host{Host::Fixed{"imap.zoznam.sk"}}, 993, Security::Implicit}, Server{Host{Host::Fixed{"smtp.zoznam.sk"}}, 465, Security::Implicit}, Access::Password, PasswordRule::AppPassword, Login::Address, DiscoverySource::KnownProvider, std::nullopt, std::nullopt, kDomains338, kMx338, std::nullopt, "#E30613"},
}};

constexpr std::array<DomainRow, 963> DOMAINS{{
    {"126.com", 180},
    {"139.com", 1},
    {"163.com", 181},
    {"163.net", 287},
    {"188.com", 182},
    {"189.cn", 2},
    {"1und1.de", 3},
    {"21cn.com", 4},
    {"21cn.net", 4},
    {"9online.fr", 242},
    {"a1.net", 6},
    {"aa.net.uk", 7},
    {"aaisp.net", 7},
    {"abv.bg", 8},
    {"accountant.com", 151},
    {"activist.com", 151},
    {"adexec.com", 151},
    {"adresik.net", 125},
    {"africamail.com", 151},
    {"afrihost.co.za", 10},
    {"aim.com", 19},
    {"aircraftmail.com", 151},
    {"alice.it", 12},
    {"aliceadsl.fr", 85},
    {"aliyun.com", 13},
    {"allergist.com", 151},
    {"alltel.net", 312},
    {"altibox.no", 15},
    {"alumni.com", 151},
    {"alumnidirector.com", 151},
    {"ameritech.net", 28},
    {"angelic.com", 151},
    {"aol.at", 19},
    {"aol.be", 19},
    {"aol.ca", 19},
    {"aol.ch", 19},
    {"aol.cl", 19},
    {"aol.co.nz", 19},
    {"aol.co.uk", 19},
    {"aol.com", 19},
    {"aol.com.ar", 19},
    {"aol.com.au", 19},
    {"aol.com.br", 19},
    {"aol.com.mx", 19},
    {"aol.de", 19},
    {"aol.dk", 19},
    {"aol.es", 19},
    {"aol.fi", 19},
    {"aol.fr", 19},
    {"aol.ie", 19},
    {"aol.in", 19},
    {"aol.it", 19},
    {"aol.jp", 19},
    {"aol.nl", 19},
    {"aol.no", 19},
    {"aol.pl", 19},
    {"aol.ru", 19},
    {"aol.se", 19},
    {"aol.tw", 19},
    {"aon.at", 6},
    {"archaeologist.com", 151},
    {"arcor.de", 20},
    {"arcticmail.com", 151},
    {"artlover.com", 151},
    {"aruba.it", 23},
    {"arubapec.it", 24},
    {"asia-mail.com", 151},
    {"asia.com", 151},
    {"astound.net", 25},
    {"atheist.com", 151},
    {"atlas.cz", 26},
    {"atlas.sk", 26},
    {"atomicmail.io", 27},
    {"att.net", 28},
    {"attorneymail.ch", 138},
    {"au.com", 29},
    {"aussiebb.com.au", 30},
    {"austin.rr.com", 233},
    {"australiamail.com", 151},
    {"autistici.org", 31},
    {"autorambler.ru", 227},
    {"azet.sk", 32},
    {"bahnhof.se", 33},
    {"bartender.net", 151},
    {"bastardi.net", 31},
    {"batelco.com.bh", 34},
    {"bbox.fr", 41},
    {"belgacom.net", 221},
    {"bell.net", 35},
    {"bellnet.ca", 35},
    {"bellsouth.net", 28},
    {"berlin.com", 151},
    {"bex.net", 46},
    {"bicycling.com", 151},
    {"biglobe.ne.jp", 37},
    {"bigmir.net", 38},
    {"bigpond.com", 277},
    {"bigpond.net", 277},
    {"bigpond.net.au", 277},
    {"bikerider.com", 151},
    {"birdlover.com", 151},
    {"bk.ru", 155},
    {"blader.com", 151},
    {"blu.it", 142},
    {"bluemail.ch", 39},
    {"bluewin.ch", 39},
    {"blueyonder.co.uk", 301},
    {"boardermail.com", 151},
    {"bol.com.br", 40},
    {"brazilmail.com", 151},
    {"brew-master.com", 151},
    {"brew-meister.com", 151},
    {"broadpark.no", 43},
    {"bsdmail.com", 151},
    {"bsnl.in", 44},
    {"btclick.com", 45},
    {"btconnect.com", 45},
    {"btinternet.com", 45},
    {"btopenworld.co.uk", 45},
    {"btopenworld.com", 45},
    {"buckeye-access.com", 46},
    {"californiamail.com", 151},
    {"carolina.rr.com", 233},
    {"casema.nl", 330},
    {"cash4u.com", 151},
    {"catlover.com", 151},
    {"cegetel.net", 242},
    {"centrum.cz", 47},
    {"centrum.sk", 47},
    {"centurylink.net", 48},
    {"centurytel.net", 48},
    {"cgocable.ca", 50},
    {"charter.net", 260},
    {"cheerful.com", 151},
    {"chello.at", 149},
    {"chemist.com", 151},
    {"chinamail.com", 151},
    {"cinci.rr.com", 14},
    {"citlink.net", 90},
    {"citromail.hu", 49},
    {"clearwire.net", 48},
    {"clerk.com", 151},
    {"club-internet.fr", 242},
    {"clubmember.org", 151},
    {"cogeco.ca", 50},
    {"cogeco.net", 51},
    {"collector.org", 151},
    {"columbus.rr.com", 233},
    {"columnist.com", 151},
    {"comcast.net", 53},
    {"comic.com", 151},
    {"compuserve.com", 54},
    {"computer4u.com", 151},
    {"consultant.com", 151},
    {"contractor.net", 151},
    {"counsellor.com", 151},
    {"count.com", 151},
    {"countermail.com", 55},
    {"cox.net", 56},
    {"cs.com", 54},
    {"cutey.com", 151},
    {"cyber-wizard.com", 151},
    {"cyberdude.com", 151},
    {"cybergal.com", 151},
    {"cyberservices.com", 151},
    {"dallasmail.com", 151},
    {"datamail.in", 57},
    {"daum.net", 58},
    {"dbzmail.com", 151},
    {"deliveryman.com", 151},
    {"delta.nl", 59},
    {"digimail.ro", 60},
    {"diplomats.com", 151},
    {"dir.bg", 61},
    {"disciples.com", 151},
    {"dismail.de", 62},
    {"disroot.org", 63},
    {"dnainternet.fi", 64},
    {"dnainternet.net", 64},
    {"docomo.ne.jp", 65},
    {"doctor.com", 151},
    {"dodo.com.au", 66},
    {"doglover.com", 151},
    {"doramail.com", 151},
    {"dr.com", 151},
    {"dublin.com", 151},
    {"e.email", 170},
    {"earthling.net", 151},
    {"earthlink.com", 71},
    {"earthlink.net", 71},
    {"eastlink.ca", 72},
    {"ec.rr.com", 233},
    {"edpnet.be", 73},
    {"edpnet.net", 73},
    {"eim.ae", 77},
    {"eir.ie", 74},
    {"eircom.net", 74},
    {"elisanet.fi", 75},
    {"elvisfan.com", 151},
    {"email.com", 151},
    {"email.cz", 241},
    {"email.de", 310},
    {"email.it", 76},
    {"email.ua", 115},
    {"embarq.com", 48},
    {"embarqmail.com", 48},
    {"emirates.net.ae", 77},
    {"eml.cc", 81},
    {"empas.com", 175},
    {"engineer.com", 151},
    {"englandmail.com", 151},
    {"epix.net", 90},
    {"erols.com", 228},
    {"etik.com", 122},
    {"europe.com", 151},
    {"europemail.com", 151},
    {"euskaltel.net", 78},
    {"ewe.net", 79},
    {"ewetel.net", 79},
    {"excite.com", 80},
    {"execs.com", 151},
    {"ezweb.ne.jp", 29},
    {"f9.co.uk", 83},
    {"fan.com", 151},
    {"fastmail.ca", 81},
    {"fastmail.cn", 81},
    {"fastmail.co.uk", 81},
    {"fastmail.com", 81},
    {"fastmail.com.au", 81},
    {"fastmail.de", 81},
    {"fastmail.es", 81},
    {"fastmail.fm", 81},
    {"fastmail.in", 81},
    {"fastmail.jp", 81},
    {"fastmail.net", 81},
    {"fastmail.org", 81},
    {"fastmail.se", 81},
    {"fastmail.to", 81},
    {"fastmail.us", 81},
    {"fastweb.it", 82},
    {"fastwebnet.it", 82},
    {"feelings.com", 151},
    {"financier.com", 151},
    {"fireman.net", 151},
    {"flash.net", 28},
    {"fmail.co.uk", 81},
    {"footballer.com", 151},
    {"force9.co.uk", 83},
    {"foxmail.com", 223},
    {"free.fr", 85},
    {"freedom.nl", 86},
    {"freemail.hu", 87},
    {"freenet.de", 88},
    {"freenetname.co.uk", 89},
    {"freesbee.fr", 85},
    {"frontier.com", 90},
    {"frontiernet.net", 90},
    {"ftml.net", 81},
    {"fuse.net", 14},
    {"games.com", 19},
    {"gardener.com", 151},
    {"gazeta.pl", 92},
    {"gci.net", 93},
    {"geologist.com", 151},
    {"germanymail.com", 151},
    {"get.no", 274},
    {"giallo.it", 142},
    {"globalnet.co.uk", 94},
    {"globo.com", 95},
    {"globomail.com", 95},
    {"gmail.com", 96},
    {"gmx.at", 97},
    {"gmx.biz", 97},
    {"gmx.ca", 98},
    {"gmx.ch", 97},
    {"gmx.cn", 98},
    {"gmx.co.uk", 98},
    {"gmx.com", 98},
    {"gmx.com.au", 98},
    {"gmx.com.br", 98},
    {"gmx.de", 97},
    {"gmx.es", 98},
    {"gmx.eu", 97},
    {"gmx.fr", 98},
    {"gmx.info", 97},
    {"gmx.it", 98},
    {"gmx.li", 97},
    {"gmx.net", 97},
    {"gmx.org", 97},
    {"gmx.tm", 98},
    {"gmx.us", 98},
    {"go2.pl", 198},
    {"goo.jp", 99},
    {"googlemail.com", 96},
    {"graduate.org", 151},
    {"grandecom.net", 101},
    {"graphic-designer.com", 151},
    {"green.ch", 102},
    {"greenmail.ch", 102},
    {"gyuvetch.bg", 8},
    {"hackermail.com", 151},
    {"hairdresser.net", 151},
    {"hanmail.net", 58},
    {"hawaii.rr.com", 104},
    {"hawaiiantel.net", 104},
    {"hetnet.nl", 139},
    {"hey.com", 107},
    {"hilarious.com", 151},
    {"hispeed.ch", 109},
    {"hkbn.net", 110},
    {"hockeymail.com", 151},
    {"home.nl", 139},
    {"home.se", 274},
    {"homemail.com", 151},
    {"hot-shot.com", 151},
    {"hotmail.at", 163},
    {"hotmail.be", 163},
    {"hotmail.ca", 163},
    {"hotmail.ch", 163},
    {"hotmail.co.id", 163},
    {"hotmail.co.il", 163},
    {"hotmail.co.in", 163},
    {"hotmail.co.jp", 163},
    {"hotmail.co.kr", 163},
    {"hotmail.co.nz", 163},
    {"hotmail.co.th", 163},
    {"hotmail.co.uk", 163},
    {"hotmail.co.za", 163},
    {"hotmail.com", 163},
    {"hotmail.com.ar", 163},
    {"hotmail.com.au", 163},
    {"hotmail.com.br", 163},
    {"hotmail.com.mx", 163},
    {"hotmail.com.tr", 163},
    {"hotmail.com.tw", 163},
    {"hotmail.com.vn", 163},
    {"hotmail.cz", 163},
    {"hotmail.de", 163},
    {"hotmail.dk", 163},
    {"hotmail.es", 163},
    {"hotmail.fi", 163},
    {"hotmail.fr", 163},
    {"hotmail.gr", 163},
    {"hotmail.hu", 163},
    {"hotmail.ie", 163},
    {"hotmail.it", 163},
    {"hotmail.lt", 163},
    {"hotmail.lv", 163},
    {"hotmail.my", 163},
    {"hotmail.nl", 163},
    {"hotmail.no", 163},
    {"hotmail.ph", 163},
    {"hotmail.rs", 163},
    {"hotmail.se", 163},
    {"hotmail.sg", 163},
    {"hotmail.sk", 163},
    {"hour.com", 151},
    {"hughes.net", 113},
    {"humanoid.net", 151},
    {"hush.ai", 114},
    {"hush.com", 114},
    {"hushmail.com", 114},
    {"hushmail.me", 114},
    {"hvc.rr.com", 233},
    {"i.softbank.jp", 256},
    {"i.ua", 115},
    {"icloud.com", 116},
    {"ig.com.br", 117},
    {"igbr.com.br", 117},
    {"iinet.net.au", 118},
    {"ik.me", 122},
    {"ikmail.com", 122},
    {"imap.cc", 81},
    {"iname.com", 151},
    {"inbox.lt", 119},
    {"inbox.lv", 120},
    {"inbox.ru", 155},
    {"indamail.hu", 121},
    {"innocent.com", 151},
    {"inorbit.com", 151},
    {"insiberia.net", 31},
    {"instruction.com", 151},
    {"instructor.net", 151},
    {"insurer.com", 151},
    {"interia.com", 125},
    {"interia.eu", 125},
    {"interia.pl", 125},
    {"internet.ru", 155},
    {"internode.on.net", 126},
    {"intmail.pl", 125},
    {"inventati.org", 31},
    {"inwind.it", 142},
    {"iol.it", 142},
    {"iprimus.com.au", 128},
    {"irelandmail.com", 151},
    {"italymail.com", 151},
    {"ix.netcom.com", 71},
    {"japan.com", 151},
    {"jaring.my", 129},
    {"jcom.home.ne.jp", 130},
    {"jcom.zaq.ne.jp", 130},
    {"journalist.com", 151},
    {"jubii.dk", 131},
    {"juno.com", 132},
    {"kabelmail.de", 306},
    {"kabelplus.at", 133},
    {"kakao.com", 134},
    {"karoo.co.uk", 136},
    {"katamail.com", 135},
    {"kc.rr.com", 233},
    {"keemail.me", 290},
    {"keromail.com", 151},
    {"kissfans.com", 151},
    {"kittymail.com", 151},
    {"kolab.com", 138},
    {"kolabnow.com", 138},
    {"kolumbus.fi", 64},
    {"koreamail.com", 151},
    {"kpnmail.nl", 139},
    {"kpnplanet.nl", 139},
    {"laposte.net", 140},
    {"lawyer.com", 151},
    {"lenta.ru", 227},
    {"libero.it", 142},
    {"libertysurf.fr", 85},
    {"librem.one", 143},
    {"lineone.net", 268},
    {"linuxmail.org", 151},
    {"list.ru", 155},
    {"live.at", 163},
    {"live.be", 163},
    {"live.ca", 163},
    {"live.cl", 163},
    {"live.co.uk", 163},
    {"live.co.za", 163},
    {"live.com", 163},
    {"live.com.ar", 163},
    {"live.com.au", 163},
    {"live.com.mx", 163},
    {"live.com.my", 163},
    {"live.com.pt", 163},
    {"live.com.sg", 163},
    {"live.de", 163},
    {"live.dk", 163},
    {"live.fr", 163},
    {"live.ie", 163},
    {"live.in", 163},
    {"live.it", 163},
    {"live.jp", 163},
    {"live.nl", 163},
    {"live.no", 163},
    {"live.ru", 163},
    {"live.se", 163},
    {"loop.de", 197},
    {"love.com", 19},
    {"lovecat.com", 151},
    {"luukku.com", 145},
    {"lycos.com", 146},
    {"mac.com", 116},
    {"mac.hush.com", 114},
    {"madasafish.com", 148},
    {"magenta.at", 149},
    {"magenta.de", 266},
    {"mail.bg", 150},
    {"mail.com", 151},
    {"mail.de", 152},
    {"mail.ee", 153},
    {"mail.goo.ne.jp", 99},
    {"mail.kz", 154},
    {"mail.ru", 155},
    {"mail.ua", 155},
    {"mail2000.com.tw", 156},
    {"mailbolt.com", 81},
    {"mailbox.org", 157},
    {"mailc.net", 81},
    {"mailfence.com", 158},
    {"mailo.com", 159},
    {"maine.rr.com", 233},
    {"marchmail.com", 151},
    {"me.com", 116},
    {"meta.ua", 160},
    {"metronetinc.net", 161},
    {"mexicomail.com", 151},
    {"midco.net", 164},
    {"mindspring.com", 71},
    {"minister.com", 151},
    {"mnet-online.de", 147},
    {"mopera.net", 166},
    {"moscowmail.com", 151},
    {"movistar.es", 167},
    {"mozcom.com", 168},
    {"ms1.hinet.net", 108},
    {"ms2.hinet.net", 108},
    {"ms3.hinet.net", 108},
    {"ms4.hinet.net", 108},
    {"ms5.hinet.net", 108},
    {"ms6.hinet.net", 108},
    {"ms7.hinet.net", 108},
    {"ms8.hinet.net", 108},
    {"ms9.hinet.net", 108},
    {"msn.com", 163},
    {"mts.net", 36},
    {"mts.rs", 169},
    {"munich.com", 151},
    {"murena.io", 170},
    {"musician.org", 151},
    {"muslim.com", 151},
    {"mweb.co.za", 171},
    {"mykolab.com", 138},
    {"mymts.net", 36},
    {"mynet.com", 172},
    {"myrambler.ru", 227},
    {"myself.com", 151},
    {"myway.com", 80},
    {"narod.ru", 323},
    {"nate.com", 175},
    {"naver.com", 176},
    {"nc.rr.com", 233},
    {"neo.rr.com", 233},
    {"neomailbox.com", 178},
    {"neomailbox.net", 178},
    {"netcologne.de", 179},
    {"netcologne.net", 179},
    {"netcom.com", 71},
    {"netcourrier.com", 159},
    {"netscape.com", 187},
    {"netscape.net", 187},
    {"netvigator.com", 188},
    {"netzero.com", 190},
    {"netzero.net", 190},
    {"neuf.fr", 242},
    {"nifty.com", 192},
    {"nifty.ne.jp", 192},
    {"noos.fr", 196},
    {"nordnet.fr", 193},
    {"norlys.dk", 194},
    {"northwestel.net", 195},
    {"ntlworld.com", 302},
    {"null.net", 151},
    {"numericable.fr", 196},
    {"nvbell.net", 28},
    {"nwtel.ca", 195},
    {"nyc.rr.com", 233},
    {"nycmail.com", 151},
    {"o2.pl", 198},
    {"o2mail.de", 197},
    {"o2online.de", 197},
    {"oath.com", 151},
    {"ocn.ne.jp", 199},
    {"onenetbeyond.org", 31},
    {"onet.eu", 200},
    {"onet.pl", 200},
    {"onetel.com", 268},
    {"onetel.net", 268},
    {"online.de", 3},
    {"online.no", 273},
    {"onlinehome.de", 3},
    {"op.pl", 200},
    {"optician.com", 151},
    {"optimum.net", 202},
    {"optonline.net", 202},
    {"optusnet.com.au", 203},
    {"orange.fr", 204},
    {"orange.net", 204},
    {"orcon.net.nz", 205},
    {"orion.rs", 206},
    {"otenet.gr", 207},
    {"outlook.at", 163},
    {"outlook.be", 163},
    {"outlook.cl", 163},
    {"outlook.co.id", 163},
    {"outlook.co.il", 163},
    {"outlook.co.nz", 163},
    {"outlook.co.th", 163},
    {"outlook.com", 163},
    {"outlook.com.ar", 163},
    {"outlook.com.au", 163},
    {"outlook.com.br", 163},
    {"outlook.com.gr", 163},
    {"outlook.com.tr", 163},
    {"outlook.com.vn", 163},
    {"outlook.cz", 163},
    {"outlook.de", 163},
    {"outlook.dk", 163},
    {"outlook.es", 163},
    {"outlook.fr", 163},
    {"outlook.hu", 163},
    {"outlook.ie", 163},
    {"outlook.in", 163},
    {"outlook.it", 163},
    {"outlook.jp", 163},
    {"outlook.kr", 163},
    {"outlook.lv", 163},
    {"outlook.my", 163},
    {"outlook.ph", 163},
    {"outlook.pt", 163},
    {"outlook.sa", 163},
    {"outlook.sg", 163},
    {"outlook.sk", 163},
    {"ozemail.com.au", 118},
    {"pacbell.net", 28},
    {"pacificwest.com", 151},
    {"pandora.be", 272},
    {"passagen.se", 274},
    {"passport.com", 163},
    {"pec.it", 24},
    {"peoplepc.com", 71},
    {"petlover.com", 151},
    {"photographer.net", 151},
    {"plala.or.jp", 210},
    {"planet.nl", 139},
    {"playful.com", 151},
    {"plus.com", 211},
    {"plus.net", 211},
    {"pm.me", 219},
    {"pobox.com", 212},
    {"poczta.fm", 125},
    {"poczta.onet.pl", 200},
    {"poetic.com", 151},
    {"politician.com", 151},
    {"popstar.com", 151},
    {"portugalmail.com", 214},
    {"portugalmail.pt", 214},
    {"post.com", 151},
    {"post.cz", 241},
    {"postecert.it", 216},
    {"postecertifica.it", 217},
    {"posteo.at", 218},
    {"posteo.be", 218},
    {"posteo.ca", 218},
    {"posteo.ch", 218},
    {"posteo.cl", 218},
    {"posteo.com", 218},
    {"posteo.com.br", 218},
    {"posteo.de", 218},
    {"posteo.dk", 218},
    {"posteo.es", 218},
    {"posteo.eu", 218},
    {"posteo.fi", 218},
    {"posteo.ie", 218},
    {"posteo.it", 218},
    {"posteo.jp", 218},
    {"posteo.me", 218},
    {"posteo.mx", 218},
    {"posteo.net", 218},
    {"posteo.nl", 218},
    {"posteo.no", 218},
    {"posteo.org", 218},
    {"posteo.pt", 218},
    {"posteo.se", 218},
    {"posteo.uk", 218},
    {"posteo.us", 218},
    {"pp.inet.fi", 75},
    {"presidency.com", 151},
    {"priest.com", 151},
    {"prodigy.net", 28},
    {"prodigy.net.mx", 276},
    {"programmer.net", 151},
    {"prokonto.pl", 198},
    {"protestant.com", 151},
    {"proton.me", 219},
    {"protonmail.ch", 219},
    {"protonmail.com", 219},
    {"proximus.be", 221},
    {"pt.lu", 215},
    {"ptt.rs", 169},
    {"publicist.com", 151},
    {"q.com", 48},
    {"qatar.net.qa", 201},
    {"qq.com", 223},
    {"qualityservice.com", 151},
    {"quicknet.nl", 330},
    {"qwest.net", 48},
    {"qwestoffice.net", 48},
    {"r7.com", 224},
    {"radiologist.net", 151},
    {"rakumail.jp", 226},
    {"rambler.ru", 227},
    {"rambler.ua", 227},
    {"ravemail.com", 151},
    {"rbox.me", 235},
    {"rbx.email", 235},
    {"rcn.com", 228},
    {"rdslink.ro", 60},
    {"realtyagent.com", 151},
    {"reborn.com", 151},
    {"rediff.com", 229},
    {"rediffmail.com", 229},
    {"reggaefan.com", 151},
    {"religious.com", 151},
    {"repairman.com", 151},
    {"representative.com", 151},
    {"rescueteam.com", 151},
    {"revenue.com", 151},
    {"riseup.net", 232},
    {"ro.ru", 227},
    {"roadrunner.com", 233},
    {"rocketmail.com", 321},
    {"rocketship.com", 151},
    {"rogers.com", 234},
    {"rr.com", 233},
    {"runbox.com", 235},
    {"runbox.no", 235},
    {"sakura.ne.jp", 236},
    {"san.rr.com", 233},
    {"sancharnet.in", 44},
    {"sapo.pt", 237},
    {"satx.rr.com", 233},
    {"saunalahti.fi", 75},
    {"sbcglobal.net", 28},
    {"scarlet.be", 238},
    {"sdf.lonestar.org", 239},
    {"sdf.org", 239},
    {"seed.net.tw", 240},
    {"sent.com", 81},
    {"seznam.cz", 241},
    {"sfr.fr", 242},
    {"shaw.ca", 243},
    {"sify.com", 244},
    {"siminn.is", 245},
    {"simnet.is", 245},
    {"sina.cn", 246},
    {"sina.com", 246},
    {"singnet.com.sg", 249},
    {"siol.net", 250},
    {"sky.co.uk", 252},
    {"sky.com", 252},
    {"skynet.be", 221},
    {"slingshot.co.nz", 253},
    {"snet.net", 28},
    {"so-net.ne.jp", 254},
    {"socal.rr.com", 233},
    {"softbank.ne.jp", 255},
    {"sohu.com", 257},
    {"sonic.net", 258},
    {"spectrum.net", 260},
    {"spin.net.au", 261},
    {"spoluzaci.cz", 241},
    {"spray.se", 274},
    {"startmail.com", 262},
    {"stofanet.dk", 194},
    {"sunrise.ch", 263},
    {"swbell.net", 28},
    {"swissonline.ch", 39},
    {"sympatico.ca", 35},
    {"systemli.org", 264},
    {"t-2.net", 265},
    {"t-online.com", 267},
    {"t-online.de", 266},
    {"talk21.com", 45},
    {"talktalk.co.uk", 268},
    {"talktalk.net", 268},
    {"tampabay.rr.com", 233},
    {"tbaytel.net", 269},
    {"tds.net", 270},
    {"techie.com", 151},
    {"tele2.no", 273},
    {"telecable.es", 271},
    {"telefonica.net", 167},
    {"telenet.be", 272},
    {"telenor.no", 273},
    {"telia.com", 274},
    {"telia.se", 274},
    {"telkomsa.net", 275},
    {"telstra.com", 277},
    {"telus.net", 278},
    {"terra.com.br", 280},
    {"terra.es", 167},
    {"tim.it", 12},
    {"timmail.it", 282},
    {"tin.it", 282},
    {"tiscali.co.uk", 268},
    {"tiscali.it", 283},
    {"tiscalinet.it", 283},
    {"tlen.pl", 198},
    {"tng.de", 286},
    {"tom.com", 287},
    {"tpg.com.au", 288},
    {"triad.rr.com", 233},
    {"tuta.com", 290},
    {"tuta.io", 290},
    {"tutamail.com", 290},
    {"tutanota.com", 290},
    {"tutanota.de", 290},
    {"twc.com", 233},
    {"twcny.rr.com", 233},
    {"ukgateway.net", 268},
    {"ukr.net", 292},
    {"une.net.co", 293},
    {"uol.com.br", 294},
    {"upcmail.at", 149},
    {"usa.com", 151},
    {"usa.net", 295},
    {"uswest.net", 48},
    {"uymail.com", 151},
    {"valornet.com", 312},
    {"verizon.net", 296},
    {"videotron.ca", 297},
    {"videotron.qc.ca", 297},
    {"viettel.vn", 298},
    {"vip.126.com", 185},
    {"vip.163.com", 185},
    {"vip.188.com", 185},
    {"vip.interia.pl", 125},
    {"vip.qq.com", 223},
    {"vip.sina.cn", 248},
    {"vip.sina.com", 248},
    {"virgilio.it", 299},
    {"virgin.net", 300},
    {"virginmedia.co.uk", 300},
    {"virginmedia.com", 300},
    {"vivaldi.net", 303},
    {"vodafone.de", 306},
    {"vodafonemail.de", 306},
    {"voila.fr", 204},
    {"volny.cz", 307},
    {"voyager.co.nz", 308},
    {"vp.pl", 200},
    {"walla.co.il", 309},
    {"walla.com", 309},
    {"wanadoo.com", 204},
    {"wanadoo.fr", 204},
    {"wans.net", 28},
    {"wave.com", 25},
    {"wavecable.com", 25},
    {"web.de", 310},
    {"westnet.com.au", 311},
    {"wi.rr.com", 233},
    {"wideopenwest.com", 314},
    {"windowslive.com", 163},
    {"windstream.net", 312},
    {"wo.cn", 313},
    {"woh.rr.com", 233},
    {"world-online.co.uk", 268},
    {"wow.com", 19},
    {"wowway.com", 314},
    {"wp.pl", 315},
    {"writeme.com", 151},
    {"wxs.nl", 139},
    {"xfinity.com", 53},
    {"xplornet.com", 316},
    {"xs4all.nl", 317},
    {"xtra.co.nz", 319},
    {"ya.ru", 323},
    {"yaani.com", 320},
    {"yahoo.ae", 321},
    {"yahoo.at", 321},
    {"yahoo.ba", 321},
    {"yahoo.be", 321},
    {"yahoo.bg", 321},
    {"yahoo.ca", 321},
    {"yahoo.ch", 321},
    {"yahoo.cl", 321},
    {"yahoo.cn", 321},
    {"yahoo.co.id", 321},
    {"yahoo.co.il", 321},
    {"yahoo.co.in", 321},
    {"yahoo.co.jp", 322},
    {"yahoo.co.kr", 321},
    {"yahoo.co.nz", 321},
    {"yahoo.co.th", 321},
    {"yahoo.co.uk", 321},
    {"yahoo.co.za", 321},
    {"yahoo.com", 321},
    {"yahoo.com.ar", 321},
    {"yahoo.com.au", 321},
    {"yahoo.com.bd", 321},
    {"yahoo.com.bo", 321},
    {"yahoo.com.br", 321},
    {"yahoo.com.cn", 321},
    {"yahoo.com.co", 321},
    {"yahoo.com.do", 321},
    {"yahoo.com.ec", 321},
    {"yahoo.com.eg", 321},
    {"yahoo.com.gt", 321},
    {"yahoo.com.hk", 321},
    {"yahoo.com.kw", 321},
    {"yahoo.com.mx", 321},
    {"yahoo.com.my", 321},
    {"yahoo.com.ni", 321},
    {"yahoo.com.np", 321},
    {"yahoo.com.pa", 321},
    {"yahoo.com.pe", 321},
    {"yahoo.com.ph", 321},
    {"yahoo.com.pk", 321},
    {"yahoo.com.pr", 321},
    {"yahoo.com.py", 321},
    {"yahoo.com.qa", 321},
    {"yahoo.com.sa", 321},
    {"yahoo.com.sg", 321},
    {"yahoo.com.sv", 321},
    {"yahoo.com.tr", 321},
    {"yahoo.com.tw", 321},
    {"yahoo.com.uy", 321},
    {"yahoo.com.ve", 321},
    {"yahoo.com.vn", 321},
    {"yahoo.cz", 321},
    {"yahoo.de", 321},
    {"yahoo.dk", 321},
    {"yahoo.ee", 321},
    {"yahoo.es", 321},
    {"yahoo.fi", 321},
    {"yahoo.fr", 321},
    {"yahoo.gr", 321},
    {"yahoo.hr", 321},
    {"yahoo.hu", 321},
    {"yahoo.ie", 321},
    {"yahoo.in", 321},
    {"yahoo.it", 321},
    {"yahoo.kz", 321},
    {"yahoo.lk", 321},
    {"yahoo.lt", 321},
    {"yahoo.lv", 321},
    {"yahoo.nl", 321},
    {"yahoo.no", 321},
    {"yahoo.pl", 321},
    {"yahoo.pt", 321},
    {"yahoo.ro", 321},
    {"yahoo.rs", 321},
    {"yahoo.ru", 321},
    {"yahoo.se", 321},
    {"yahoo.si", 321},
    {"yahoo.sk", 321},
    {"yahoo.ua", 321},
    {"yandex.am", 323},
    {"yandex.az", 323},
    {"yandex.by", 323},
    {"yandex.co.il", 323},
    {"yandex.com", 323},
    {"yandex.com.tr", 323},
    {"yandex.ee", 323},
    {"yandex.fr", 323},
    {"yandex.ge", 323},
    {"yandex.kg", 323},
    {"yandex.kz", 323},
    {"yandex.lt", 323},
    {"yandex.lv", 323},
    {"yandex.md", 323},
    {"yandex.ru", 323},
    {"yandex.tj", 323},
    {"yandex.tm", 323},
    {"yandex.ua", 323},
    {"yandex.uz", 323},
    {"yeah.net", 186},
    {"ygm.com", 19},
    {"ymail.com", 321},
    {"ymail.ne.jp", 322},
    {"ymobile.ne.jp", 325},
    {"yousee.dk", 326},
    {"zaclys.net", 327},
    {"zaq.ne.jp", 130},
    {"zeelandnet.com", 330},
    {"zeelandnet.nl", 328},
    {"zen.co.uk", 329},
    {"ziggo.nl", 330},
    {"zipmail.com.br", 331},
    {"zoho.com", 333},
    {"zohomail.com", 333},
    {"zohomail.eu", 334},
    {"zohomail.in", 335},
    {"zoominternet.net", 21},
    {"zoomtown.com", 14},
    {"zoznam.sk", 338},
}};

constexpr std::array<MxRow, 264> MX{{
    {"123-reg.co.uk", MxMatch::Unnamed, 0},
    {"126.com", MxMatch::Named, 180},
    {"139.com", MxMatch::Named, 1},
    {"163.com", MxMatch::Named, 181},
    {"188.com", MxMatch::Named, 182},
    {"21cn.com", MxMatch::Named, 4},
    {"263.net", MxMatch::Named, 5},
    {"aa.net.uk", MxMatch::Named, 7},
    {"abv.bg", MxMatch::Named, 8},
    {"acens.net", MxMatch::Named, 9},
    {"alice.it", MxMatch::Named, 12},
    {"amazonaws.com", MxMatch::Shared, 0},
    {"antispamcloud.com", MxMatch::Shared, 0},
    {"aol.com", MxMatch::Named, 19},
    {"arcor.de", MxMatch::Named, 20},
    {"aruba.it", MxMatch::Named, 23},
    {"astound.net", MxMatch::Named, 25},
    {"atlas.cz", MxMatch::Named, 26},
    {"att.net", MxMatch::Named, 28},
    {"au.com", MxMatch::Named, 29},
    {"aussiebb.com.au", MxMatch::Named, 30},
    {"azet.sk", MxMatch::Named, 32},
    {"batelco.com.bh", MxMatch::Named, 34},
    {"bbox.fr", MxMatch::Named, 41},
    {"bell.net", MxMatch::Named, 35},
    {"bigmir.net", MxMatch::Named, 38},
    {"bigpond.com", MxMatch::Named, 277},
    {"biz.mail.ru", MxMatch::Named, 304},
    {"bluewin.ch", MxMatch::Named, 39},
    {"blueyonder.co.uk", MxMatch::Named, 301},
    {"bredband2.com", MxMatch::Named, 42},
    {"broadpark.no", MxMatch::Named, 43},
    {"btinternet.com", MxMatch::Named, 45},
    {"centrum.cz", MxMatch::Named, 47},
    {"centurylink.com", MxMatch::Named, 48},
    {"centurylink.net", MxMatch::Named, 48},
    {"charter.net", MxMatch::Named, 260},
    {"citromail.hu", MxMatch::Named, 49},
    {"cloudfilter.net", MxMatch::Shared, 0},
    {"cogeco.ca", MxMatch::Shared, 0},
    {"countermail.com", MxMatch::Named, 55},
    {"cpcloud.co.uk", MxMatch::Named, 45},
    {"datamail.in", MxMatch::Named, 57},
    {"delta.nl", MxMatch::Named, 59},
    {"dir.bg", MxMatch::Named, 61},
    {"dismail.de", MxMatch::Named, 62},
    {"dnainternet.net", MxMatch::Named, 64},
    {"docomo.ne.jp", MxMatch::Named, 65},
    {"domeneshop.no", MxMatch::Named, 68},
    {"dreamhost.com", MxMatch::Named, 69},
    {"dynadot.com", MxMatch::Named, 70},
    {"earthlink.net", MxMatch::Named, 71},
    {"edpnet.be", MxMatch::Named, 73},
    {"eim.ae", MxMatch::Named, 77},
    {"elisa.fi", MxMatch::Named, 75},
    {"email.cz", MxMatch::Named, 241},
    {"email.it", MxMatch::Named, 76},
    {"emailsrvr.com", MxMatch::Named, 225},
    {"ewetel.net", MxMatch::Named, 79},
    {"excite.com", MxMatch::Named, 80},
    {"exmail.qq.com", MxMatch::Named, 279},
    {"fastmail.com", MxMatch::Named, 81},
    {"force9.net", MxMatch::Named, 83},
    {"forwardemail.net", MxMatch::Named, 84},
    {"free.fr", MxMatch::Named, 85},
    {"freedom.nl", MxMatch::Named, 86},
    {"freenet.de", MxMatch::Named, 88},
    {"gandi.net", MxMatch::Named, 91},
    {"gazeta.pl", MxMatch::Named, 92},
    {"gci.net", MxMatch::Named, 93},
    {"globo.com", MxMatch::Named, 95},
    {"gmx.net", MxMatch::Shared, 0},
    {"goo.ne.jp", MxMatch::Named, 99},
    {"google.com", MxMatch::Named, 100},
    {"googlemail.com", MxMatch::Named, 100},
    {"green.ch", MxMatch::Named, 102},
    {"hey.com", MxMatch::Named, 107},
    {"hispeed.ch", MxMatch::Named, 109},
    {"hkbn.net", MxMatch::Named, 110},
    {"hostinger.com", MxMatch::Named, 111},
    {"hostingplatform.com", MxMatch::Named, 105},
    {"hotmail.com", MxMatch::Named, 163},
    {"hushmail.com", MxMatch::Named, 114},
    {"i.softbank.jp", MxMatch::Named, 256},
    {"i.ua", MxMatch::Named, 115},
    {"ig.com.br", MxMatch::Named, 117},
    {"ikmail.net", MxMatch::Named, 123},
    {"inbound-smtp.eu-west-1.amazonaws.com", MxMatch::Named, 16},
    {"inbound-smtp.us-east-1.amazonaws.com", MxMatch::Named, 17},
    {"inbound-smtp.us-west-2.amazonaws.com", MxMatch::Named, 18},
    {"inbox.lt", MxMatch::Named, 119},
    {"inbox.lv", MxMatch::Named, 120},
    {"infomaniak.ch", MxMatch::Named, 123},
    {"init7.net", MxMatch::Named, 124},
    {"interia.pl", MxMatch::Named, 125},
    {"internode.on.net", MxMatch::Named, 126},
    {"ionos.com", MxMatch::Named, 127},
    {"ispgateway.de", MxMatch::Named, 67},
    {"italiaonline.it", MxMatch::Named, 142},
    {"jaring.my", MxMatch::Named, 129},
    {"juno.com", MxMatch::Named, 132},
    {"kabelplus.at", MxMatch::Named, 133},
    {"karoo.co.uk", MxMatch::Named, 136},
    {"katamail.com", MxMatch::Named, 135},
    {"kinghost.net", MxMatch::Named, 137},
    {"kpn.com", MxMatch::Named, 139},
    {"kpnmail.nl", MxMatch::Named, 139},
    {"kundenserver.de", MxMatch::Unnamed, 127},
    {"laposte.net", MxMatch::Named, 140},
    {"lcn.com", MxMatch::Named, 141},
    {"libero.it", MxMatch::Named, 142},
    {"librem.one", MxMatch::Named, 143},
    {"loopia.se", MxMatch::Named, 144},
    {"lycos.com", MxMatch::Named, 146},
    {"madasafish.com", MxMatch::Named, 148},
    {"magenta.at", MxMatch::Named, 149},
    {"mail.com", MxMatch::Named, 151},
    {"mail.de", MxMatch::Named, 152},
    {"mail.hostpoint.ch", MxMatch::Named, 112},
    {"mail.kz", MxMatch::Named, 154},
    {"mail.nic.ru", MxMatch::Named, 191},
    {"mail.ovh.ca", MxMatch::Named, 208},
    {"mail.ovh.net", MxMatch::Named, 209},
    {"mail.protection.outlook.com", MxMatch::Named, 162},
    {"mail.ru", MxMatch::Shared, 0},
    {"mail2000.com.tw", MxMatch::Named, 156},
    {"mailfence.com", MxMatch::Named, 158},
    {"mailo.com", MxMatch::Named, 159},
    {"mailprotect.be", MxMatch::Named, 52},
    {"mailspamprotection.com", MxMatch::Named, 251},
    {"messagingengine.com", MxMatch::Named, 81},
    {"metronetinc.net", MxMatch::Named, 161},
    {"migadu.com", MxMatch::Named, 165},
    {"mopera.net", MxMatch::Named, 166},
    {"mozcom.com", MxMatch::Named, 168},
    {"murena.io", MxMatch::Named, 170},
    {"mweb.co.za", MxMatch::Named, 171},
    {"mx.green.ch", MxMatch::Named, 103},
    {"mx.titan.email", MxMatch::Named, 284},
    {"mx1.titan.email", MxMatch::Named, 285},
    {"mxhz.aliyun.com", MxMatch::Named, 13},
    {"mxmail.netease.com", MxMatch::Named, 183},
    {"mythic-beasts.com", MxMatch::Named, 173},
    {"nate.com", MxMatch::Named, 175},
    {"naver.com", MxMatch::Named, 176},
    {"netcologne.de", MxMatch::Named, 179},
    {"netsolmail.net", MxMatch::Named, 189},
    {"netvigator.com", MxMatch::Named, 188},
    {"nifty.com", MxMatch::Named, 192},
    {"nordnet.fr", MxMatch::Named, 193},
    {"northwestel.net", MxMatch::Named, 195},
    {"numericable.fr", MxMatch::Named, 196},
    {"o2.pl", MxMatch::Named, 198},
    {"olc.protection.outlook.com", MxMatch::Named, 162},
    {"onet.pl", MxMatch::Named, 200},
    {"optusnet.com.au", MxMatch::Named, 203},
    {"orange.fr", MxMatch::Named, 204},
    {"orcon.net.nz", MxMatch::Named, 205},
    {"otenet.gr", MxMatch::Named, 207},
    {"outlook.com", MxMatch::Named, 162},
    {"plala.or.jp", MxMatch::Named, 210},
    {"pobox.com", MxMatch::Named, 212},
    {"polarismail.net", MxMatch::Named, 213},
    {"portugalmail.pt", MxMatch::Named, 214},
    {"postecert.it", MxMatch::Named, 216},
    {"postecertifica.it", MxMatch::Named, 217},
    {"privateemail.com", MxMatch::Named, 174},
    {"protection.outlook.com", MxMatch::Named, 162},
    {"protonmail.ch", MxMatch::Named, 220},
    {"proxad.net", MxMatch::Named, 85},
    {"proximus.be", MxMatch::Named, 221},
    {"purelymail.com", MxMatch::Named, 222},
    {"qatar.net.qa", MxMatch::Named, 201},
    {"qiye.163.com", MxMatch::Named, 183},
    {"qiye.aliyun.com", MxMatch::Named, 11},
    {"qq.com", MxMatch::Shared, 0},
    {"r7.com", MxMatch::Named, 224},
    {"rakumail.jp", MxMatch::Named, 226},
    {"rcn.com", MxMatch::Named, 228},
    {"rediffmailpro.com", MxMatch::Named, 230},
    {"register365.com", MxMatch::Named, 231},
    {"riseup.net", MxMatch::Named, 232},
    {"runbox.com", MxMatch::Named, 235},
    {"sapo.pt", MxMatch::Named, 237},
    {"saunalahti.fi", MxMatch::Named, 75},
    {"scarlet.be", MxMatch::Named, 238},
    {"seed.net.tw", MxMatch::Named, 240},
    {"servidor-correo.net", MxMatch::Named, 22},
    {"seznam.cz", MxMatch::Named, 241},
    {"sfr.fr", MxMatch::Named, 242},
    {"sfr.net", MxMatch::Named, 242},
    {"simnet.is", MxMatch::Named, 245},
    {"sina.net", MxMatch::Named, 247},
    {"sinamail.sina.com.cn", MxMatch::Named, 246},
    {"singnet.com.sg", MxMatch::Named, 249},
    {"skynet.be", MxMatch::Named, 221},
    {"slingshot.co.nz", MxMatch::Named, 253},
    {"so-net.ne.jp", MxMatch::Named, 254},
    {"sonic.net", MxMatch::Named, 258},
    {"soverin.net", MxMatch::Named, 259},
    {"startmail.com", MxMatch::Named, 262},
    {"sunrise.ch", MxMatch::Named, 263},
    {"sympatico.ca", MxMatch::Named, 35},
    {"synacor.com", MxMatch::Shared, 0},
    {"t-2.net", MxMatch::Named, 265},
    {"t-online.de", MxMatch::Shared, 0},
    {"talktalk.net", MxMatch::Named, 268},
    {"tds.net", MxMatch::Named, 270},
    {"telecable.es", MxMatch::Named, 271},
    {"telenet-ops.be", MxMatch::Named, 272},
    {"telenet.be", MxMatch::Named, 272},
    {"telia.com", MxMatch::Named, 274},
    {"telkomsa.net", MxMatch::Named, 275},
    {"telstra.com", MxMatch::Named, 277},
    {"telus.net", MxMatch::Named, 278},
    {"terra.com.br", MxMatch::Named, 280},
    {"thexyz.com", MxMatch::Named, 281},
    {"titan.email", MxMatch::Named, 285},
    {"tom.com", MxMatch::Named, 287},
    {"tpg.com.au", MxMatch::Named, 288},
    {"transip.email", MxMatch::Named, 289},
    {"uk2.net", MxMatch::Named, 291},
    {"ukr.net", MxMatch::Named, 292},
    {"une.net.co", MxMatch::Named, 293},
    {"upcmail.net", MxMatch::Named, 330},
    {"usa.net", MxMatch::Named, 295},
    {"videotron.ca", MxMatch::Named, 297},
    {"vip.163.com", MxMatch::Named, 185},
    {"virgilio.it", MxMatch::Named, 299},
    {"virgin.net", MxMatch::Named, 300},
    {"virginmedia.com", MxMatch::Named, 300},
    {"vivaldi.net", MxMatch::Named, 303},
    {"vodafonemail.de", MxMatch::Named, 306},
    {"voyager.co.nz", MxMatch::Named, 308},
    {"wanadoo.fr", MxMatch::Named, 204},
    {"web.de", MxMatch::Named, 310},
    {"westnet.com.au", MxMatch::Named, 311},
    {"worksmobile.com", MxMatch::Named, 177},
    {"workspace.vk.com", MxMatch::Named, 305},
    {"wp.pl", MxMatch::Named, 315},
    {"xplornet.com", MxMatch::Named, 316},
    {"xserver.jp", MxMatch::Named, 318},
    {"ya.ru", MxMatch::Named, 323},
    {"yaani.com", MxMatch::Named, 320},
    {"yahoo.co.jp", MxMatch::Named, 322},
    {"yahoodns.net", MxMatch::Shared, 0},
    {"yandex.net", MxMatch::Named, 324},
    {"yandex.ru", MxMatch::Named, 323},
    {"yeah.net", MxMatch::Named, 186},
    {"ym.163.com", MxMatch::Named, 184},
    {"your-server.de", MxMatch::Named, 106},
    {"yousee.dk", MxMatch::Named, 326},
    {"zaclys.net", MxMatch::Named, 327},
    {"zaq.ne.jp", MxMatch::Named, 130},
    {"zen.co.uk", MxMatch::Named, 329},
    {"ziggo.nl", MxMatch::Named, 330},
    {"zipmail.com.br", MxMatch::Named, 331},
    {"zoho.com", MxMatch::Named, 333},
    {"zoho.com.au", MxMatch::Named, 332},
    {"zoho.in", MxMatch::Named, 335},
    {"zoho.jp", MxMatch::Named, 336},
    {"zohomail.com", MxMatch::Named, 333},
    {"zone.eu", MxMatch::Named, 337},
    {"zoznam.sk", MxMatch::Named, 338},
}};

}  // namespace orvel_api::providers
