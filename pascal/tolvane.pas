{ tolvane.pas - the Tolvane library for Free Pascal and Delphi.

  One producer, up to eight consumers, one memory-mapped ring. This unit
  declares the record formats byte for byte as the C header tolvane.h does
  and imports the library's functions by name with the C calling
  convention. It compiles in Free Pascal's objfpc, delphi and default
  modes and in Delphi; it sets no mode of its own.

  Free Pascal on Linux links libtolvane.so (-Fl<dir> to find it at link
  time; -k-rpath=<dir> or LD_LIBRARY_PATH to find it at run time).

  Delphi on Windows, should a tolvane.dll be built: the library exists for
  Linux only (its platform layer makes Linux system calls), so a Windows
  build needs a platform layer of its own first. A Delphi program would
  then need:
    - tolvane.dll of the program's bitness (Win32 or Win64) beside the
      executable or on PATH; Delphi links by name at load time, no import
      library is needed;
    - the DLL built with the C calling convention (cdecl: the default of C
      compilers, which tolvane.h keeps by naming none) and exporting the
      plain names (kx_OpenRead ...); Win32 DLLs that export only the
      underscore spellings need "name '_kx_OpenRead'" in the declarations
      below. Win64 has one calling convention, so cdecl is a no-op there;
    - stream names as 8-bit strings (PAnsiChar), never PChar, which is
      UTF-16 in Delphi 2009 and later.
  Everything else (record layouts, widths) is the same on every platform. }
unit tolvane;

interface

const
{$IF Defined(MSWINDOWS)}
  TolvaneLib = 'tolvane.dll';
{$ELSEIF Defined(FPC)}
  TolvaneLib = 'tolvane';       { Free Pascal turns this into -ltolvane }
{$ELSE}
  TolvaneLib = 'libtolvane.so';
{$IFEND}

  MAXITEMS = 340;

  { kx_Write's result when nothing was written. Never a valid position. }
  KX_WRITE_REJECTED = UInt32($FFFFFFFF);
  { kx_LostRecords and kx_ReadSeq when losses cannot be known. }
  KX_LOST_UNKNOWN = UInt64($FFFFFFFFFFFFFFFF);
  { kx_WriterState's results. }
  KX_WRITER_UNKNOWN = 0;
  KX_WRITER_WRITING = 1;
  KX_WRITER_CLOSED = 2;
  KX_WRITER_GONE = 3;

  { Stream file layout (byte offsets into the header that kx_HeaderPtr
    returns); see tolvane_layout.h. }
  KX_HDR_HEAD = 0;
  KX_HDR_DATA_OFFSET = 4;
  KX_HDR_ITEMS = 8;
  KX_HDR_TAIL = 12;
  KX_HDR_TAIL_MAP = 44;
  KX_HDR_ITEM_SIZE = 48;
  KX_HDR_EV_IS_ON = 52;
  KX_HDR_PERIOD = 60;
  KX_HDR_INIT_CLOCK = 78;
  KX_HDR_CLOCK = 110;
  KX_HDR_ELAPSED = 114;
  KX_HDR_SIZE = 128;
  KX_USER_AREA = 128;
  KX_USER_AREA_SIZE = 3968;
  KX_HEADER_PAGE = 4096;
  KX_SLOTS = 8;
  KX_DEFAULT_ITEMS = 4096;
  KX_DEFAULT_ITEM_SIZE = 1496;
  KX_LENGTH_WORD = 4;

type
  { Int32 and UInt32 rather than Integer, Longint or Cardinal: their width
    never changes with the target or the mode. }
  TParLabel = array[0..8] of AnsiChar;   { 9 chars, no length byte }
  PParLabel = ^TParLabel;

  { Acquisition parameter block: 3177 bytes, label j at offset 113 + 9 j. }
  TADParams = packed record
    BinWidthUs: Int32;
    UsedChanNumber: Int32;
    MaxChanNumber: Int32;
    AdRangeIndex: Int32;
    CalChannel: Int32;
    CalThreshold: Int32;
    CalCode: Int32;
    IntCode: Int32;
    ChBuffer: array[0..80] of AnsiChar;
    Labels: array[0..MAXITEMS - 1] of TParLabel;
    Reserved: array[0..3] of Byte;
  end;
  PADParams = ^TADParams;

  { One block of acquisition data: 1492 bytes, fits a default node. }
  TDataArray = packed record
    NMaxItems: Int32;
    NItems: Int32;
    ItemSize: Int32;            { the producer's, not the stream header's }
    TimestampOrig: Int32;
    TimestampDest: Int32;
    TimeCorrection: Int32;
    UserData: array[0..8] of Int32;
    IsBlockDevice: Int32;
    MaskIs24: array[0..15] of Int32;
    Buf: array[0..MAXITEMS - 1] of Int32;
    Reserved: array[0..3] of Byte;
  end;
  PDataArray = ^TDataArray;

  { A counted byte buffer: 65544 bytes. }
  TDataPack = packed record
    N: Int32;
    Buf: array[0..65536] of AnsiChar;
    Reserved: array[0..2] of Byte;
  end;
  PDataPack = ^TDataPack;

  TArrayDA = array[1..1000] of TDataArray;
  PArrayDA = ^TArrayDA;

  { Out-parameter of kx_ReadPtr and kx_PeekPtr. }
  PHandle = ^Pointer;
  { Length words of kx_ReadBatch. }
  PKxLength = ^UInt32;

  { kx_ReaderAccount's result: a reader's own published account. }
  TKxReaderAccount = packed record
    Received: UInt64;
    Lost: UInt64;     { KX_LOST_UNKNOWN when unknown }
    NextSeq: UInt64;  { KX_LOST_UNKNOWN when unknown }
  end;
  PKxReaderAccount = ^TKxReaderAccount;

  { kx_WriterState's result: the writer that opened the stream last. }
  TKxWriterInfo = packed record
    State: Int32;     { KX_WRITER_* }
    Reserved: Int32;
    Pid: Int64;       { 0 when none is recorded }
    Opens: UInt64;    { writer opens of the stream }
  end;
  PKxWriterInfo = ^TKxWriterInfo;

{ Reader functions. }
function kx_OpenRead(MmfId: PAnsiChar): Pointer; cdecl; external TolvaneLib name 'kx_OpenRead';
function kx_TailIs(HR: Pointer): Int32; cdecl; external TolvaneLib name 'kx_TailIs';
procedure kx_CloseRead(HD: Pointer); cdecl; external TolvaneLib name 'kx_CloseRead';
{ kx_Read and kx_ReadBatch skip a record the writer reached while it was copied
  (counted in kx_LostRecords): received + lost = written. }
function kx_Read(HD: Pointer; Buf: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_Read';
function kx_ReadPtr(HD: Pointer; BufAddr: PHandle): UInt32; cdecl; external TolvaneLib name 'kx_ReadPtr';
function kx_Peek(HD: Pointer; Buf: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_Peek';
function kx_PeekPtr(HD: Pointer; BufAddr: PHandle): UInt32; cdecl; external TolvaneLib name 'kx_PeekPtr';
function kx_NodesToRead(HD: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_NodesToRead';
function kx_TailPos(HD: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_TailPos';
function kx_HeadPos(HD: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_HeadPos';
procedure kx_ResetTail(HD: Pointer); cdecl; external TolvaneLib name 'kx_ResetTail';
function kx_HandleIs(HR: Pointer): Pointer; cdecl; external TolvaneLib name 'kx_HandleIs';

{ Writer functions. }
function kx_OpenWrite(Name: PAnsiChar; NodeSize: Int32; Freq: Int32): Pointer; cdecl;
  external TolvaneLib name 'kx_OpenWrite';
procedure kx_CloseWrite(H: Pointer); cdecl; external TolvaneLib name 'kx_CloseWrite';
function kx_Write(H: Pointer; Data: Pointer; Size: Int32): UInt32; cdecl; external TolvaneLib name 'kx_Write';
function kx_WritePos(HD: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_WritePos';
function kx_GetParamPtr(H: Pointer): Pointer; cdecl; external TolvaneLib name 'kx_GetParamPtr';
function kx_TimestampMs: UInt32; cdecl; external TolvaneLib name 'kx_TimestampMs';

{ Extensions beyond the eighteen functions (see tolvane.h for each). }
function kx_WaitForData(HD: Pointer; TimeoutMs: Int32): UInt32; cdecl; external TolvaneLib name 'kx_WaitForData';
function kx_ReadBatch(HD: Pointer; Buf: Pointer; MaxRecords: UInt32; Lengths: PKxLength): UInt32; cdecl;
  external TolvaneLib name 'kx_ReadBatch';
function kx_LostRecords(HD: Pointer): UInt64; cdecl; external TolvaneLib name 'kx_LostRecords';
function kx_ReadSeq(HD: Pointer): UInt64; cdecl; external TolvaneLib name 'kx_ReadSeq';
function kx_ItemSize(H: Pointer): UInt32; cdecl; external TolvaneLib name 'kx_ItemSize';
function kx_Attach(Name: PAnsiChar): Pointer; cdecl; external TolvaneLib name 'kx_Attach';
function kx_HeaderPtr(H: Pointer): Pointer; cdecl; external TolvaneLib name 'kx_HeaderPtr';
{ Extension. A race-free copy of the live header page; returns bytes copied. }
function kx_CopyHeader(H: Pointer; OutBuf: Pointer; Size: UInt32): UInt32; cdecl; external TolvaneLib name 'kx_CopyHeader';
function kx_ReleaseSlot(H: Pointer; Slot: Int32): Int32; cdecl; external TolvaneLib name 'kx_ReleaseSlot';
function kx_RemoveStream(Name: PAnsiChar): Int32; cdecl; external TolvaneLib name 'kx_RemoveStream';
function kx_LastError: PAnsiChar; cdecl; external TolvaneLib name 'kx_LastError';
function kx_OpenReadExisting(MmfId: PAnsiChar): Pointer; cdecl; external TolvaneLib name 'kx_OpenReadExisting';
function kx_WrittenCount(H: Pointer): UInt64; cdecl; external TolvaneLib name 'kx_WrittenCount';
function kx_RewindTail(HD: Pointer; Records: UInt32): UInt32; cdecl; external TolvaneLib name 'kx_RewindTail';
function kx_ReaderAccount(H: Pointer; Slot: Int32; Out_: PKxReaderAccount): Int32; cdecl;
  external TolvaneLib name 'kx_ReaderAccount';
function kx_OpenWriteNodes(Name: PAnsiChar; NodeSize: Int32; Freq: Int32; Nodes: UInt32): Pointer; cdecl;
  external TolvaneLib name 'kx_OpenWriteNodes';
function kx_WriterState(H: Pointer; Out_: PKxWriterInfo): Int32; cdecl; external TolvaneLib name 'kx_WriterState';

{ A label as a string: its chars up to the first #0 (all 9 when none). }
function ParLabelToString(const L: TParLabel): AnsiString;
{ Stores S into L: at most 9 chars, the rest filled with #0. }
procedure StringToParLabel(const S: AnsiString; var L: TParLabel);

implementation

{ No Result variable: Free Pascal's default mode, in which a unit without
  a mode directive is compiled, has none. }
function ParLabelToString(const L: TParLabel): AnsiString;
var
  n: Integer;
  s: AnsiString;
begin
  n := 0;
  while (n <= High(L)) and (L[n] <> #0) do
    Inc(n);
  SetLength(s, n);
  if n > 0 then
    Move(L[0], s[1], n);
  ParLabelToString := s;
end;

procedure StringToParLabel(const S: AnsiString; var L: TParLabel);
var
  n: Integer;
begin
  FillChar(L, SizeOf(L), 0);
  n := Length(S);
  if n > SizeOf(L) then
    n := SizeOf(L);
  if n > 0 then
    Move(S[1], L[0], n);
end;

end.
